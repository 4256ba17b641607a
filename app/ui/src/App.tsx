export function App() {
  return <main className="app">Quarrow Tessiva</main>;
}
