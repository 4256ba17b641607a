import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { fakeClient, type FakePlatform } from '../ipc/testClient';
import { resetFaceThumbs } from '../shared/FaceThumb';
import { NamePopup } from '../shared/FacePopups';
import { SubjectFacesDialog } from './SubjectCards';
import { face, subject } from './testPeople';

const settle = () => act(async () => { for (let i = 0; i < 4; i++) await new Promise((r) => setTimeout(r, 0)); });

beforeEach(resetFaceThumbs);
afterEach(cleanup);

function withFake(script: (p: FakePlatform) => void) {
  const { platform, client } = fakeClient();
  platform.on('face_thumb', ({ faceId }) => `/cache/face-${String(faceId)}.jpg`);
  script(platform);
  const wrap = (node: React.ReactNode) => <BackendContext.Provider value={client}>{node}</BackendContext.Provider>;
  return { platform, wrap };
}

describe('the faces of one subject', () => {
  const ann = subject('s1', 'Ann', { cover_face_id: 'a' });

  async function open(faces: ReturnType<typeof face>[], script: (p: FakePlatform) => void = () => undefined, who = ann) {
    const { platform, wrap } = withFake((p) => { p.on('faces_of_subject', () => faces); script(p); });
    const onToast = vi.fn();
    const onChanged = vi.fn();
    const view = render(wrap(<SubjectFacesDialog subject={who} onClose={vi.fn()} onToast={onToast} onChanged={onChanged} />));
    await settle();
    return { platform, onToast, onChanged, view, wrap };
  }

  it.each([[2, true], [3, false]])('with %d faces Recheck is disabled: %s', async (n, disabled) => {
    await open(Array.from({ length: n }, (_, i) => face(`f${i}`)));
    const recheck = screen.getByRole('button', { name: 'Recheck' }) as HTMLButtonElement;
    expect(recheck.disabled).toBe(disabled);
    expect(recheck.title).toBe(disabled ? 'Needs at least three faces to compare' : 'Find faces that do not look like the rest of Ann');
  });

  it('marks what the recheck doubts with its score, and a later subject starts without note or scores', async () => {
    const faces = [face('a'), face('b', { auto_tagged: true }), face('c', { auto_tagged: true })];
    const { view, wrap } = await open(faces, (p) => p.on('recheck_subject_faces', () => [{ id: 'c', score: 0.314 }]));
    expect(screen.getByText('3 of 3 faces. Uncheck anyone who is not Ann.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Auto-matched 2' }));
    expect(screen.getByText('2 of 3 faces. Uncheck anyone who is not Ann.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Recheck' }));
    await settle();
    expect(screen.getByText('1 unchecked - they do not look like the faces you named. Check any that are right before Done.')).toBeTruthy();
    expect(screen.getByText('31%')).toBeTruthy();
    expect(screen.getByTitle('Will be removed')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Remove 1 from Ann' })).toBeTruthy();
    view.rerender(wrap(<SubjectFacesDialog subject={subject('s2', 'Bo')} onClose={vi.fn()} onToast={vi.fn()} onChanged={vi.fn()} />));
    await settle();
    expect(screen.queryByText(/unchecked/)).toBeNull();
    expect(screen.queryByText('31%')).toBeNull();
  });

  it('shows no switch without auto-matched faces and says when every auto match resembles', async () => {
    await open([face('a'), face('b'), face('c')], (p) => p.on('recheck_subject_faces', () => []));
    expect(screen.queryByRole('group', { name: 'Which faces to show' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Recheck' }));
    await settle();
    expect(screen.getByText('Every auto-matched face here resembles the ones you named.')).toBeTruthy();
  });

  it('removes marked faces one after another and stops at the first failure', async () => {
    const faces = [face('a'), face('b'), face('c'), face('d')];
    const { platform, onToast, onChanged } = await open(faces, (p) => p.on('unassign_face', ({ faceId }) => {
      if (faceId === 'c') throw 'sqlite: busy';
      return null;
    }));
    await waitFor(() => expect(screen.getAllByAltText('Face tagged as Ann')).toHaveLength(4));
    const tiles = screen.getAllByAltText('Face tagged as Ann');
    for (const id of ['b', 'c', 'd']) {
      const tile = tiles.find((img) => img.getAttribute('src')?.includes(`face-${id}.`));
      fireEvent.click(within(tile?.closest('label') as HTMLElement).getByRole('checkbox'));
    }
    fireEvent.click(screen.getByRole('button', { name: 'Remove 3 from Ann' }));
    await settle();
    expect(platform.callsOf('unassign_face')).toStrictEqual([{ faceId: 'b' }, { faceId: 'c' }]);
    expect(onToast).toHaveBeenCalledWith('sqlite: busy');
    expect(onChanged).not.toHaveBeenCalled();
    expect(screen.getAllByAltText('Face tagged as Ann')).toHaveLength(4);
    expect(screen.getByRole('button', { name: 'Remove 3 from Ann' })).toBeTruthy();
  });

  it('moves the Main mark to a chosen cover', async () => {
    const { platform, onChanged } = await open([face('a'), face('b')], (p) => p.on('set_subject_cover', () => null));
    expect(screen.getByText('Main')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Use this' }));
    await settle();
    expect(platform.callsOf('set_subject_cover')).toStrictEqual([{ subjectId: 's1', faceId: 'b' }]);
    expect(onChanged).toHaveBeenCalled();
    const main = screen.getByText('Main').closest('label');
    expect(main?.querySelector('img')?.getAttribute('src')).toContain('face-b.');
  });
});

describe('the naming popup', () => {
  const pop = (faceIds: string[]) => ({ kind: 'name' as const, faceIds, anchor: { left: 8, top: 8 }, defaultKind: 'human' as const });
  const subjects = [subject('s1', 'Ann')];

  it.each([
    [['a'], 0, 'Tagged Ann'],
    [['a', 'b', 'c'], 2, 'Tagged Ann in 5 photos'],
  ])('picking a known subject for %j tells %j', async (ids, more, message) => {
    const { platform, wrap } = withFake((p) => p.on('assign_faces_bulk', () => more));
    const onDone = vi.fn();
    render(wrap(<NamePopup pop={pop(ids)} subjects={subjects} onCancel={vi.fn()} onDone={onDone} />));
    fireEvent.click(screen.getByRole('button', { name: 'Ann' }));
    await settle();
    expect(platform.callsOf('assign_faces_bulk')).toStrictEqual([{ faceIds: ids, subjectId: 's1' }]);
    expect(onDone).toHaveBeenCalledWith(message);
  });

  it('sends a trimmed new name with the chosen kind, refuses a blank one and shows a failure', async () => {
    let fail = true;
    const { platform, wrap } = withFake((p) => p.on('create_subject_from_faces', ({ name, kind }) => {
      if (fail) throw 'unknown subject kind: x';
      return { subject: subject('n', String(name), { kind: kind as 'object' }), tagged_count: 0 };
    }));
    const onDone = vi.fn();
    render(wrap(<NamePopup pop={pop(['a'])} subjects={[]} onCancel={vi.fn()} onDone={onDone} />));
    const input = screen.getByPlaceholderText('Name');
    expect(document.activeElement).toBe(input);
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(screen.getByText('Enter a name')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Object' }));
    expect(document.querySelector('.fb-pop-title')?.textContent).toBe('What is this?');
    fireEvent.change(input, { target: { value: '  Kettle ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await settle();
    expect(screen.getByText('unknown subject kind: x')).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(platform.callsOf('create_subject_from_faces').at(-1)).toStrictEqual({ faceIds: ['a'], kind: 'object', name: 'Kettle' });
    expect(onDone).toHaveBeenCalledWith('Tagged Kettle in 1 photo');
  });
});
