// A face's portrait picture: the shared face thumbnail in a square of the
// given size (a soft shimmer while it loads, the photo icon when it cannot be cut).

import { FaceThumb } from '../shared/FaceThumb';

export function Portrait({ faceId, size }: { faceId: string; size: number }) {
  return (
    <span className="eu-portrait-img" style={{ width: size, height: size, overflow: 'hidden' }}>
      <FaceThumb faceId={faceId} alt="" />
    </span>
  );
}
