// Hands the page's command client to the views through React context, so a
// test can mount a view over a client whose transport is a fake.

import { createContext, useContext } from 'react';
import { client, CommandClient, errorText } from './client';

export { errorText };
export type Backend = CommandClient;

export const BackendContext = createContext<CommandClient | null>(null);

/** The client of the nearest provider, else the page's own. */
export function useBackend(): CommandClient {
  return useContext(BackendContext) ?? client();
}
