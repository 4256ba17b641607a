// Small records for the people views' tests.

import type { FaceCluster, FaceRecord, SubjectRecord } from '../ipc/types';
import type { QueueItem } from './peopleModel';

export function subject(id: string, name: string, over: Partial<SubjectRecord> = {}): SubjectRecord {
  return { id, kind: 'human', name, cover_face_id: null, created_unix: 0, face_count: 3, has_face_examples: true, ...over };
}

export function face(id: string, over: Partial<FaceRecord> = {}): FaceRecord {
  return {
    id, item_id: `item-${id}`, x: 0, y: 0, w: 10, h: 10, det_score: 0.9, embed_kind: 'face', subject_id: null,
    subject_name: null, auto_tagged: false, ts_secs: null, ...over,
  };
}

export function queueItem(id: string, guess: SubjectRecord | null = null): QueueItem {
  return { face: face(id), subject: guess, score: guess ? 0.5 : 0 };
}

export function cluster(id: string, faceIds: string[], over: Partial<FaceCluster> = {}): FaceCluster {
  return {
    id, face_ids: faceIds, representative: face(faceIds[0] ?? 'x', { embed_kind: 'region' }), size: faceIds.length,
    kind: 'region', suggested: null, alternates: [], ...over,
  };
}
