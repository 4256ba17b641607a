// The people view on the library screen, bound to the store: choosing a
// subject searches for its name, an item opens in the lightbox.

import { memo } from 'react';
import { useLibraryContext } from '../state/context';
import { openItemById } from '../state/viewerSession';
import { PeopleView } from './PeopleView';

export const PeoplePage = memo(function PeoplePage() {
  const ctx = useLibraryContext();
  const { store } = ctx;
  return (
    <PeopleView
      onClose={() => store.dispatch({ type: 'close-view' })}
      onSelectSubject={(name) => {
        store.dispatch({ type: 'query', text: name });
        store.dispatch({ type: 'close-view' });
      }}
      onOpenItem={(id) => openItemById(ctx, id)}
      onToast={ctx.toast}
    />
  );
});
