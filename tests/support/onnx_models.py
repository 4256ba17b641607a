#!/usr/bin/env python3
"""Tiny ONNX models for the people-engine tests and benchmarks.

Each model has the tensor names and shapes of the real model it stands in
for, and its outputs are computed from its input, so a test steers the result
by painting the picture it feeds in:

face_detect_cells.onnx
    For each stride s (8, 16, 32) and cell (r, c) of the 640 x 640 input
    (planes B, G, R, values 0..255):
      - the pixel at the cell's centre (r*s + s/2, c*s + s/2) gives B and G;
        gate = clip(1 - |G - g_s| / 32, 0, 1) with g_s = 64, 128, 192 for
        strides 8, 16, 32, so the green level picks the stride;
      - cls = gate * B / 255, obj = gate;
      - the cell is cut into 4 x 4 sub-blocks of s/4 pixels; the red value at
        the centre of sub-block k (row-major) gives v_k = (R - 128) / 32;
        bbox = v_0..v_3, kps = v_4..v_13.
    Sampling single pixels (not means) keeps the values exact when the
    picture is resized, as long as each sub-block is painted evenly.
face_detect_echo.onnx
    One face at stride 32, cell 0, score 1, bbox 0; its ten landmark values
    (in stride units) report the input: mean of plane 0, 1, 2 over the whole
    tensor / 255, the largest value of rows 320..639 / 255, of columns
    320..639 / 255, then 0.5 five times.
face_detect_intcls.onnx
    The cells model with "cls_8" as an int64 tensor.
face_embed_echo.onnx   "fc1" = the mean of each input plane (3 values).
face_embed_zero.onnx   "fc1" = three zeros.
face_embed_nofc1.onnx  the echo, its output named "embedding".
face_embed_fail.onnx   fails at run time (a reshape that cannot fit).
object_detect_queries.onnx
    300 queries over a 20 x 15 grid of 32 x 32 blocks (row-major, from the
    top-left; rows 480..639 are not read). Each block is cut into 4 x 4
    sub-blocks of 8 pixels; the red value v_k (0..255) at the centre of
    sub-block k gives: logits of classes 14..19 = (v_0..v_5 - 127.5) / 8,
    class 0 = (v_6 - 127.5) / 8, every other class -10; pred_boxes =
    (v_8..v_11 - 64) / 64.
subject_embed_echo.onnx
    "last_hidden_state" 1 x 2 x 384: the first token holds the mean of each
    input plane followed by zeros; the second token is all ones.
subject_embed_exact384.onnx   the first token alone, 1 x 384.
subject_embed_short383.onnx   1 x 383 (one value short of a token).
subject_embed_failred.onnx
    The echo, but it fails at run time when the mean of plane 0 is above 1
    (a strongly red crop).

Usage: onnx_models.py OUT_DIR
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


class Graph:
    def __init__(self):
        self.nodes = []
        self.inits = []
        self.n = 0

    def name(self, hint):
        self.n += 1
        return f"{hint}_{self.n}"

    def const(self, value, dtype=np.float32, hint="c"):
        name = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def op(self, kind, inputs, out=None, **attrs):
        out = out or self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def slice(self, x, starts, ends, axes, steps=None):
        args = [x, self.const(starts, np.int64), self.const(ends, np.int64), self.const(axes, np.int64)]
        if steps is not None:
            args.append(self.const(steps, np.int64))
        return self.op("Slice", args)

    def zeros(self, shape, tied, out=None):
        """A zero tensor of `shape` that depends on the scalar `tied`."""
        return self.op("Expand", [tied, self.const(shape, np.int64)], out)

    def reshape(self, x, shape, out=None):
        return self.op("Reshape", [x, self.const(shape, np.int64)], out)

    def plane(self, x, index):
        # (1, 3, H, W) -> (1, H, W)
        return self.op("Gather", [x, self.const(index, np.int64)], axis=1)

    def affine(self, x, sub, div, out=None):
        return self.op("Div", [self.op("Sub", [x, self.const(sub)]), self.const(div)], out)

    def save(self, path, inputs, outputs):
        graph = helper.make_graph(self.nodes, os.path.basename(path), inputs, outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
        model.ir_version = 8
        onnx.checker.check_model(model)
        onnx.save(model, path)


def f32(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


STRIDES = (8, 16, 32)
BANDS = {8: 64.0, 16: 128.0, 32: 192.0}


def face_detect_cells(path, int_cls=False):
    g = Graph()
    outputs = []
    for s in STRIDES:
        n = 640 // s
        q = s // 4
        centre = g.slice("input", [s // 2, s // 2], [640, 640], [2, 3], [s, s])  # (1, 3, n, n)
        b = g.plane(centre, 0)
        gr = g.plane(centre, 1)
        dist = g.op("Abs", [g.op("Sub", [gr, g.const(BANDS[s])])])
        gate = g.op("Clip", [g.op("Sub", [g.const(1.0), g.op("Div", [dist, g.const(32.0)])]),
                             g.const(0.0), g.const(1.0)])
        cls = g.op("Mul", [gate, g.op("Div", [b, g.const(255.0)])])
        cls_name = f"cls_{s}"
        if int_cls and s == 8:
            cls = g.reshape(cls, [1, n * n, 1])
            g.op("Cast", [cls], cls_name, to=TensorProto.INT64)
            outputs.append(helper.make_tensor_value_info(cls_name, TensorProto.INT64, [1, n * n, 1]))
        else:
            g.reshape(cls, [1, n * n, 1], cls_name)
            outputs.append(f32(cls_name, [1, n * n, 1]))
        g.reshape(gate, [1, n * n, 1], f"obj_{s}")
        outputs.append(f32(f"obj_{s}", [1, n * n, 1]))
        sub = g.slice("input", [q // 2, q // 2], [640, 640], [2, 3], [q, q])  # (1, 3, 4n, 4n)
        red = g.plane(sub, 2)
        red = g.reshape(red, [n, 4, n, 4])
        red = g.op("Transpose", [red], perm=[0, 2, 1, 3])
        red = g.reshape(red, [n * n, 16])
        v = g.affine(red, 128.0, 32.0)
        g.reshape(g.slice(v, [0], [4], [1]), [1, n * n, 4], f"bbox_{s}")
        g.reshape(g.slice(v, [4], [14], [1]), [1, n * n, 10], f"kps_{s}")
        outputs.append(f32(f"bbox_{s}", [1, n * n, 4]))
        outputs.append(f32(f"kps_{s}", [1, n * n, 10]))
    g.save(path, [f32("input", [1, 3, 640, 640])], outputs)


def face_detect_echo(path):
    g = Graph()
    outputs = []
    # A zero that depends on the input keeps every output tied to it.
    zero = g.op("Mul", [g.op("ReduceMean", ["input"], keepdims=0), g.const(0.0)])
    for s in STRIDES:
        n = 640 // s
        first = np.zeros((1, n * n, 1), np.float32)
        if s == 32:
            first[0, 0, 0] = 1.0
        g.op("Add", [g.const(first), zero], f"cls_{s}")
        g.op("Add", [g.const(first), zero], f"obj_{s}")
        g.zeros([1, n * n, 4], zero, f"bbox_{s}")
        if s == 32:
            means = g.op("ReduceMean", ["input"], axes=[2, 3], keepdims=0)  # (1, 3)
            bottom = g.op("ReduceMax", [g.slice("input", [320], [640], [2])], keepdims=1)  # (1,1,1,1)
            right = g.op("ReduceMax", [g.slice("input", [320], [640], [3])], keepdims=1)
            head = g.op("Concat", [means, g.reshape(bottom, [1, 1]), g.reshape(right, [1, 1])], axis=1)
            head = g.op("Div", [head, g.const(255.0)])  # (1, 5)
            row = g.op("Concat", [head, g.const(np.full((1, 5), 0.5))], axis=1)  # (1, 10)
            rest = g.zeros([n * n - 1, 10], zero)
            kps = g.op("Concat", [row, rest], axis=0)
            g.reshape(kps, [1, n * n, 10], f"kps_{s}")
        else:
            g.zeros([1, n * n, 10], zero, f"kps_{s}")
        outputs += [f32(f"cls_{s}", [1, n * n, 1]), f32(f"obj_{s}", [1, n * n, 1]),
                    f32(f"bbox_{s}", [1, n * n, 4]), f32(f"kps_{s}", [1, n * n, 10])]
    g.save(path, [f32("input", [1, 3, 640, 640])], outputs)


def unfit_reshape(g, x, elements, when):
    """Reshapes x (of `elements` values) to (k, -1): k = 1 normally, 5 when
    `when` (a bool tensor of one value) holds; 5 never divides, so the run
    fails. The shape depends on the data, so the model still loads."""
    assert elements % 5 != 0
    k = g.op("Add", [g.const([1], np.int64),
                     g.op("Mul", [g.op("Cast", [when], to=TensorProto.INT64), g.const([4], np.int64)])])
    shape = g.op("Concat", [k, g.const([-1], np.int64)], axis=0)
    return g.op("Reshape", [x, shape])


def face_embed(path, kind):
    g = Graph()
    means = g.op("ReduceMean", ["data"], axes=[2, 3], keepdims=0)  # (1, 3)
    name = "embedding" if kind == "nofc1" else "fc1"
    if kind == "zero":
        g.op("Mul", [means, g.const(0.0)], name)
    elif kind == "fail":
        # Always true, but only known at run time, so loading succeeds.
        when = g.reshape(g.op("Greater", [g.op("ReduceMean", ["data"], keepdims=0), g.const(-1.0)]), [1])
        bad = unfit_reshape(g, "data", 3 * 112 * 112, when)
        g.op("Add", [means, g.op("ReduceMean", [bad], keepdims=0)], name)
    else:
        g.op("Identity", [means], name)
    g.save(path, [f32("data", [1, 3, 112, 112])], [f32(name, [1, 3])])


def object_detect_queries(path):
    g = Graph()
    red = g.plane("pixel_values", 0)  # (1, 640, 640)
    red = g.slice(red, [4, 4], [484, 640], [1, 2], [8, 8])  # (1, 60, 80)
    red = g.reshape(red, [15, 4, 20, 4])
    red = g.op("Transpose", [red], perm=[0, 2, 1, 3])
    v = g.op("Mul", [g.reshape(red, [300, 16]), g.const(255.0)])
    animals = g.affine(g.slice(v, [0], [6], [1]), 127.5, 8.0)
    person = g.affine(g.slice(v, [6], [7], [1]), 127.5, 8.0)
    zero = g.op("Mul", [person, g.const(0.0)])  # (300, 1), tied to the input
    low13 = g.op("Add", [zero, g.const(np.full((1, 13), -10.0))])
    low60 = g.op("Add", [zero, g.const(np.full((1, 60), -10.0))])
    logits = g.op("Concat", [person, low13, animals, low60], axis=1)  # (300, 80)
    g.reshape(logits, [1, 300, 80], "logits")
    boxes = g.affine(g.slice(v, [8], [12], [1]), 64.0, 64.0)
    g.reshape(boxes, [1, 300, 4], "pred_boxes")
    g.save(path, [f32("pixel_values", [1, 3, 640, 640])],
           [f32("logits", [1, 300, 80]), f32("pred_boxes", [1, 300, 4])])


def subject_embed(path, kind):
    g = Graph()
    means = g.op("ReduceMean", ["pixel_values"], axes=[2, 3], keepdims=0)  # (1, 3)
    if kind == "failred":
        red = g.op("Gather", [means, g.const([0], np.int64)], axis=1)  # (1, 1)
        when = g.reshape(g.op("Greater", [red, g.const(1.0)]), [1])
        bad = unfit_reshape(g, "pixel_values", 3 * 224 * 224, when)
        means = g.op("Add", [means, g.op("Mul", [g.op("ReduceMean", [bad], keepdims=0), g.const(0.0)])])
    width = 383 if kind == "short383" else 384
    token = g.op("Pad", [means, g.const([0, 0, 0, width - 3], np.int64)])  # (1, width)
    if kind in ("exact384", "short383"):
        g.op("Identity", [token], "last_hidden_state")
        shape = [1, width]
    else:
        first = g.reshape(token, [1, 1, 384])
        ones = g.op("Add", [g.op("Mul", [first, g.const(0.0)]), g.const(1.0)])
        g.op("Concat", [first, ones], "last_hidden_state", axis=1)
        shape = [1, 2, 384]
    g.save(path, [f32("pixel_values", [1, 3, 224, 224])], [f32("last_hidden_state", shape)])


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: onnx_models.py OUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)  # noqa: E731
    face_detect_cells(p("face_detect_cells.onnx"))
    face_detect_cells(p("face_detect_intcls.onnx"), int_cls=True)
    face_detect_echo(p("face_detect_echo.onnx"))
    for kind in ("echo", "zero", "nofc1", "fail"):
        face_embed(p(f"face_embed_{kind}.onnx"), kind)
    object_detect_queries(p("object_detect_queries.onnx"))
    for kind in ("echo", "exact384", "short383", "failred"):
        subject_embed(p(f"subject_embed_{kind}.onnx"), kind)


if __name__ == "__main__":
    main()
