import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { fakeClient } from '../ipc/testClient';
import { ErrorDetails } from './ErrorDetails';
import { explainError } from './userError';

afterEach(cleanup);

describe('explainError', () => {
  it.each([
    { name: 'missing engine program', raw: 'spawn llama-server: No such file or directory', want: 'The AI engine program is missing - run ./run once to set it up.' },
    { name: 'engine program by path', raw: 'spawn /opt/t/engine/llama-server: No such file or directory', want: 'The AI engine program is missing - run ./run once to set it up.' },
    { name: 'damaged photo', raw: 'decode /photos/a.jpg: VipsJpeg: Premature end of JPEG file', want: 'This file could not be read - it may be damaged.' },
    { name: 'unreachable server', raw: 'download embed-v1.bin: Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused', want: 'Tessiva could not reach the server - check the connection and try again.' },
    { name: 'busy catalog', raw: 'sqlite: database is locked', want: 'The library is busy - try again in a moment.' },
  ])('rewords $name and keeps the raw text', ({ raw, want }) => {
    expect(explainError(raw)).toEqual({ text: want, details: raw });
  });

  it.each([
    'an album needs a name',
    'share over limit|60|50|10|20',
    'share cancelled',
    'not in the library: /x.jpg',
    'gave up on this file after 6 minutes',
    'A run is already in progress.',
  ])('leaves a sentence already written for people unchanged: %s', (raw) => {
    expect(explainError(raw)).toEqual({ text: raw, details: null });
  });
});

describe('ErrorDetails', () => {
  it('shows the sentence, folds the raw text under Details and logs it once', async () => {
    const { platform, client } = fakeClient();
    platform.on('log_ui_error', () => null);
    const raw = 'decode /p/x.jpg: VipsJpeg: Corrupt JPEG data';
    render(<BackendContext.Provider value={client}><ErrorDetails error={raw} lead="Could not be read." /></BackendContext.Provider>);
    await act(async () => { await Promise.resolve(); });
    expect(screen.getByText('This file could not be read - it may be damaged.')).toBeTruthy();
    expect(screen.queryByText('Could not be read.')).toBeNull();
    fireEvent.click(screen.getByText('Details'));
    expect(screen.getByText(raw).tagName).toBe('PRE');
    expect(platform.callsOf('log_ui_error')).toEqual([{ message: `shown to the user: ${raw}`, stack: null }]);
  });

  it('shows a plain text as it is, with its lead, no Details and no log line', async () => {
    const { platform, client } = fakeClient();
    platform.on('log_ui_error', () => null);
    const { container } = render(
      <BackendContext.Provider value={client}><ErrorDetails error="gave up on this file after 6 minutes" lead="Could not be read." /></BackendContext.Provider>,
    );
    await act(async () => { await Promise.resolve(); });
    expect(container.textContent).toBe('Could not be read. gave up on this file after 6 minutes');
    expect(platform.callsOf('log_ui_error')).toEqual([]);
  });
});
