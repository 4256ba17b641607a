// Adding the selection to an album. The dialog arrives with the albums work.

export function AlbumDialog(_props: { onClose: () => void }) {
  return null;
}
