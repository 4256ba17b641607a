// Sharing a selection or an album as a link. The dialog arrives with the
// sharing work; until then nothing opens it.

export interface ShareDialogProps {
  paths: string[];
  bytes: number;
  suggestedName: string;
  albumId: string | null;
  onClose: () => void;
}

export function ShareDialog(_props: ShareDialogProps) {
  return null;
}
