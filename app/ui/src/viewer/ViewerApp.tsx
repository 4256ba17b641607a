// Root of the detached viewer window (placeholder until the viewer lands).
export function ViewerApp() {
  return <main className="app viewer-app">Viewer</main>;
}
