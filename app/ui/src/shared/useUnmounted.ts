// A flag for late replies: true once the component has gone, so a command that
// answers after the view closed sets no state.

import { useEffect, useRef, type MutableRefObject } from 'react';

export function useUnmounted(): MutableRefObject<boolean> {
  const gone = useRef(false);
  useEffect(() => {
    // Strict mode mounts twice in development; the second mount is live again.
    gone.current = false;
    return () => { gone.current = true; };
  }, []);
  return gone;
}
