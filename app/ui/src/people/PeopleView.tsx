// The people page (full-width view). Its faces, people and suggestions
// arrive with the people work; this frame holds its place in the view switch.

export interface PeopleViewProps {
  onClose: () => void;
  onSelectSubject: (name: string) => void;
  onOpenItem: (id: string) => void;
  onToast: (text: string) => void;
}

export function PeopleView(_props: PeopleViewProps) {
  return <main className="peopleview" aria-label="People" />;
}
