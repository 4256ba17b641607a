// The first-use model download dialog. It arrives with the setup work; until
// then it draws nothing and never reports ready.

export function SetupDialog(_props: { onReady: () => void }) {
  return null;
}
