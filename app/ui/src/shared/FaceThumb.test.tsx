import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BackendContext } from '../ipc/backend';
import { fakeClient, type FakePlatform } from '../ipc/testClient';
import type { CommandClient } from '../ipc/client';
import {
  coverLetter, FACE_THUMB_MARGIN, FaceThumb, PersonChip, resetFaceThumbs, resetNearObserver, SubjectCover,
} from './FaceThumb';
import { FakeObserver } from './testObserver';

const settle = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });

beforeEach(() => {
  FakeObserver.all = [];
  resetFaceThumbs();
  resetNearObserver();
  vi.stubGlobal('IntersectionObserver', FakeObserver);
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function withClient(client: CommandClient, node: React.ReactNode) {
  return <BackendContext.Provider value={client}>{node}</BackendContext.Provider>;
}

function setup(script?: (p: FakePlatform) => void) {
  const { platform, client } = fakeClient();
  platform.on('face_thumb', ({ faceId }) => {
    if (faceId === 'gone') throw 'face not found';
    return `/cache/face-${String(faceId)}.jpg`;
  });
  script?.(platform);
  return { platform, client };
}

const observer = () => FakeObserver.all[0];
const skeletons = () => Array.from(document.querySelectorAll('.pv-thumb-skel'));

describe('FaceThumb', () => {
  it('asks only once near the viewport, once per face, and both thumbnails show it', async () => {
    const { platform, client } = setup();
    render(withClient(client, <><FaceThumb faceId="f1" alt="one" /><FaceThumb faceId="f1" alt="two" /></>));
    expect(observer()?.opts.rootMargin).toBe(FACE_THUMB_MARGIN);
    expect(skeletons()).toHaveLength(2);
    expect(platform.callsOf('face_thumb')).toStrictEqual([]);
    act(() => observer()?.far(skeletons()[0] as Element));
    expect(platform.callsOf('face_thumb')).toStrictEqual([]);
    act(() => observer()?.near(...skeletons()));
    await settle();
    expect(platform.callsOf('face_thumb')).toStrictEqual([{ faceId: 'f1' }]);
    expect(screen.getByAltText('one').getAttribute('src')).toBe('/asset?path=%2Fcache%2Fface-f1.jpg');
    expect(screen.getByAltText('two').className).toBe('pv-thumb-img');
  });

  it('shows the broken state for a deleted face, toasts nothing and remembers nothing', async () => {
    const { platform, client } = setup();
    render(withClient(client, <FaceThumb faceId="gone" alt="x" />));
    act(() => observer()?.near(...skeletons()));
    await settle();
    expect(document.querySelector('.pv-thumb-broken')?.getAttribute('aria-hidden')).toBe('true');
    cleanup();
    render(withClient(client, <FaceThumb faceId="gone" alt="x" />));
    act(() => observer()?.near(...skeletons()));
    await settle();
    expect(platform.callsOf('face_thumb')).toHaveLength(2);
  });

  it('keeps the address: a later thumbnail and a face change to a cached face skip the skeleton', async () => {
    const { platform, client } = setup();
    render(withClient(client, <><FaceThumb faceId="a" alt="a" /><FaceThumb faceId="b" alt="b" /></>));
    act(() => observer()?.near(...skeletons()));
    await settle();
    cleanup();
    const view = render(withClient(client, <FaceThumb faceId="a" alt="face" />));
    expect(skeletons()).toHaveLength(0);
    expect(screen.getByAltText('face').getAttribute('src')).toContain('face-a.jpg');
    view.rerender(withClient(client, <FaceThumb faceId="b" alt="face" />));
    expect(skeletons()).toHaveLength(0);
    expect(screen.getByAltText('face').getAttribute('src')).toContain('face-b.jpg');
    expect(platform.callsOf('face_thumb')).toHaveLength(2);
  });

  it('loads at once when the face of a shown image changes to an unknown one', async () => {
    const { platform, client } = setup();
    const view = render(withClient(client, <FaceThumb faceId="a" alt="face" />));
    act(() => observer()?.near(...skeletons()));
    await settle();
    view.rerender(withClient(client, <FaceThumb faceId="c" alt="face" />));
    await settle();
    expect(platform.callsOf('face_thumb').map((a) => a.faceId)).toStrictEqual(['a', 'c']);
    expect(screen.getByAltText('face').getAttribute('src')).toContain('face-c.jpg');
  });

  it('ignores a reply that lands after the thumbnail went away, and stops watching it', async () => {
    let answer: (p: string) => void = () => undefined;
    const { client } = setup((p) => p.on('face_thumb', () => new Promise<string>((r) => { answer = r; })));
    render(withClient(client, <FaceThumb faceId="late" alt="late" />));
    const skel = skeletons()[0] as Element;
    act(() => observer()?.near(skel));
    await settle();
    cleanup();
    expect(observer()?.targets.has(skel)).toBe(false);
    await act(async () => { answer('/cache/late.jpg'); });
    expect(document.body.innerHTML).toBe('');
  });

  it('forgets an address whose image fails to display, so the next thumbnail asks again', async () => {
    const { platform, client } = setup();
    render(withClient(client, <FaceThumb faceId="a" alt="face" />));
    act(() => observer()?.near(...skeletons()));
    await settle();
    fireEvent.error(screen.getByAltText('face'));
    expect(document.querySelector('.pv-thumb-broken')).not.toBeNull();
    cleanup();
    render(withClient(client, <FaceThumb faceId="a" alt="face" />));
    expect(skeletons()).toHaveLength(1);
    act(() => observer()?.near(...skeletons()));
    await settle();
    expect(platform.callsOf('face_thumb')).toHaveLength(2);
  });
});

describe('SubjectCover and PersonChip', () => {
  it.each([
    ['  ann', 'A'],
    ['', '?'],
    ['   ', '?'],
    ['émile', 'É'],
  ])('the fallback letter of %j is %j', (name, letter) => {
    expect(coverLetter(name)).toBe(letter);
  });

  it('shows the cover face with the name as alternative text, else the letter hidden from readers', async () => {
    const { client } = setup();
    render(withClient(client, <>
      <SubjectCover subject={{ name: 'Ada', cover_face_id: 'f9' }} />
      <SubjectCover subject={{ name: ' bo', cover_face_id: null }} />
    </>));
    act(() => observer()?.near(...skeletons()));
    await settle();
    expect(screen.getByAltText('Ada').getAttribute('src')).toContain('face-f9.jpg');
    const fb = document.querySelector('.pv-thumb-fallback');
    expect(fb?.textContent).toBe('B');
    expect(fb?.getAttribute('aria-hidden')).toBe('true');
  });

  it('is a titled button, pressed when selected, small and disabled on request', () => {
    const { client } = setup();
    const onClick = vi.fn();
    render(withClient(client, <>
      <PersonChip subject={{ name: 'Ada', cover_face_id: null }} selected onClick={onClick} />
      <PersonChip subject={{ name: 'Bo', cover_face_id: null }} size="sm" disabled onClick={onClick} />
    </>));
    const ada = screen.getByRole('button', { name: 'Ada' });
    expect(ada.className).toBe('person-chip on');
    expect(ada.getAttribute('aria-pressed')).toBe('true');
    expect(ada.title).toBe('Ada');
    fireEvent.click(ada);
    const bo = screen.getByRole('button', { name: 'Bo' });
    expect(bo.className).toBe('person-chip sm');
    expect(bo.getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(bo);
    expect(onClick).toHaveBeenCalledTimes(1);
  });
});
