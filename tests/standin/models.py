"""Tiny ONNX models that stand in for the registered networks in the tests.

Usage: models.py OUTPUT_FOLDER

Each model carries the tensor names and shapes of the network it stands in
for and answers predictably, so a test can tell from the result what the
model heard. Written as IR version 8, opset 13.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HOP_SAMPLES = 441  # 22050 Hz / 50 frames per second
BANDS = 128


def const(name, values, dtype=np.int64):
    return numpy_helper.from_array(np.array(values, dtype=dtype), name)


def save(graph, folder, file):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(folder, file))


def mel(folder, file, transposed=False):
    """audio_pcm [1, n] -> mel_spectrogram [1, n div 441, 128]: every band of
    a frame holds the mean |x| of its 441 samples."""
    nodes = [
        helper.make_node("Shape", ["audio_pcm"], ["shape"]),
        helper.make_node("Gather", ["shape", "one"], ["n"], axis=0),
        helper.make_node("Div", ["n", "hop"], ["frames"]),
        helper.make_node("Mul", ["frames", "hop"], ["used"]),
        helper.make_node("Slice", ["audio_pcm", "zero", "used", "one"], ["kept"]),
        helper.make_node("Abs", ["kept"], ["magnitude"]),
        helper.make_node("Concat", ["one", "frames", "hop"], ["framed_shape"], axis=0),
        helper.make_node("Reshape", ["magnitude", "framed_shape"], ["framed"]),
        helper.make_node("ReduceMean", ["framed"], ["mean"], axes=[2], keepdims=1),
        helper.make_node("Expand", ["mean", "bands"],
                         ["spread" if transposed else "mel_spectrogram"]),
    ]
    if transposed:
        nodes.append(helper.make_node("Transpose", ["spread"], ["mel_spectrogram"],
                                      perm=[0, 2, 1]))
    out_shape = [1, BANDS, "frames"] if transposed else [1, "frames", BANDS]
    graph = helper.make_graph(
        nodes, "mel",
        [helper.make_tensor_value_info("audio_pcm", TensorProto.FLOAT, [1, "n"])],
        [helper.make_tensor_value_info("mel_spectrogram", TensorProto.FLOAT, out_shape)],
        initializer=[const("zero", [0]), const("one", [1]), const("hop", [HOP_SAMPLES]),
                     const("bands", [1, 1, BANDS])])
    save(graph, folder, file)


def tracker(folder, file, beat="beat", downbeat="downbeat", beat_level=0.3,
            with_downbeat=True, short=False):
    """spectrogram [1, T, 128] -> beat and downbeat logits [1, T]:
    20 * (mean - level), positive exactly where a frame is loud."""
    nodes = [
        helper.make_node("ReduceMean", ["spectrogram"], ["mean"], axes=[2], keepdims=0),
        helper.make_node("Sub", ["mean", "beat_level"], ["beat_above"]),
        helper.make_node("Mul", ["beat_above", "scale"], ["beat_all" if short else beat]),
        helper.make_node("Sub", ["mean", "downbeat_level"], ["downbeat_above"]),
        helper.make_node("Mul", ["downbeat_above", "scale"], [downbeat]),
    ]
    if short:
        nodes.append(helper.make_node("Slice", ["beat_all", "zero", "minus_one", "one"], [beat]))
    outputs = [helper.make_tensor_value_info(beat, TensorProto.FLOAT, [1, "frames"])]
    if with_downbeat:
        outputs.append(helper.make_tensor_value_info(downbeat, TensorProto.FLOAT, [1, "frames"]))
    graph = helper.make_graph(
        nodes, "tracker",
        [helper.make_tensor_value_info("spectrogram", TensorProto.FLOAT, [1, "frames", BANDS])],
        outputs,
        initializer=[const("beat_level", beat_level, np.float32),
                     const("downbeat_level", 0.6, np.float32),
                     const("scale", 20.0, np.float32),
                     const("zero", [0]), const("one", [1]), const("minus_one", [-1])])
    save(graph, folder, file)


def declared_order(folder, file):
    """x [1, n] -> "second" = 2x, "first" = x + 1, declared in that order."""
    graph = helper.make_graph(
        [helper.make_node("Mul", ["x", "two"], ["second"]),
         helper.make_node("Add", ["x", "unit"], ["first"])],
        "order",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "n"])],
        [helper.make_tensor_value_info("second", TensorProto.FLOAT, [1, "n"]),
         helper.make_tensor_value_info("first", TensorProto.FLOAT, [1, "n"])],
        initializer=[const("two", 2.0, np.float32), const("unit", 1.0, np.float32)])
    save(graph, folder, file)


def integer_output(folder, file):
    """x [1, n] -> "y" = x and "size", the int64 shape of x."""
    graph = helper.make_graph(
        [helper.make_node("Identity", ["x"], ["y"]),
         helper.make_node("Shape", ["x"], ["size"])],
        "integer",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "n"])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, "n"]),
         helper.make_tensor_value_info("size", TensorProto.INT64, [2])])
    save(graph, folder, file)


# --- The polyphonic transcriber -------------------------------------------
# Broken answers under the interface of the Basic Pitch network: the input
# "serving_default_input_2:0" [batch, 43844, 1] and the outputs ":2" onset
# and ":1" note [batch, 172, 88] and ":0" contour [batch, 172, 264], declared
# in that order.

TRANSCRIBER_INPUT = "serving_default_input_2:0"
TRANSCRIBER_SAMPLES = 43844
TRANSCRIBER_FRAMES = 172
PITCH_ROWS = 88
CONTOUR_BINS = 264


def transcriber(folder, file, outputs):
    """Each output named in `outputs` (name -> (values, frames, element
    type)) is `values` ([1, 1, bins], or [1, frames, bins]) expanded to
    [batch, frames, bins]; an int64 output holds the input's shape instead."""
    nodes = [
        helper.make_node("Shape", [TRANSCRIBER_INPUT], ["input_shape"]),
        helper.make_node("Slice", ["input_shape", "zero", "one"], ["batch"]),
    ]
    initializers = [const("zero", [0]), const("one", [1])]
    infos = []
    for index, (name, (values, frames, dtype)) in enumerate(outputs.items()):
        if dtype == TensorProto.INT64:
            nodes.append(helper.make_node("Identity", ["input_shape"], [name]))
            infos.append(helper.make_tensor_value_info(name, dtype, [3]))
            continue
        bins = values.shape[2]
        initializers += [numpy_helper.from_array(values.astype(np.float32), f"values_{index}"),
                         const(f"tail_{index}", [frames, bins])]
        nodes += [
            helper.make_node("Concat", ["batch", f"tail_{index}"], [f"shape_{index}"], axis=0),
            helper.make_node("Expand", [f"values_{index}", f"shape_{index}"], [name]),
        ]
        infos.append(helper.make_tensor_value_info(name, dtype, ["batch", frames, bins]))
    graph = helper.make_graph(
        nodes, "transcriber",
        [helper.make_tensor_value_info(TRANSCRIBER_INPUT, TensorProto.FLOAT,
                                       ["batch", TRANSCRIBER_SAMPLES, 1])],
        infos, initializer=initializers)
    save(graph, folder, file)


def transcriber_standins(folder):
    frames = TRANSCRIBER_FRAMES
    quiet = (np.zeros((1, 1, PITCH_ROWS)), frames, TensorProto.FLOAT)
    contour = (np.zeros((1, 1, CONTOUR_BINS)), frames, TensorProto.FLOAT)
    onset_name = "StatefulPartitionedCall:2"
    note_name = "StatefulPartitionedCall:1"
    contour_name = "StatefulPartitionedCall:0"
    transcriber(folder, "transcriber_no_onset.onnx",
                {note_name: quiet, contour_name: contour})
    transcriber(folder, "transcriber_short.onnx",
                {onset_name: quiet,
                 note_name: (np.zeros((1, 1, PITCH_ROWS)), frames - 1, TensorProto.FLOAT),
                 contour_name: contour})
    transcriber(folder, "transcriber_int_output.onnx",
                {onset_name: quiet, note_name: quiet, contour_name: contour,
                 "StatefulPartitionedCall:3": (None, 0, TensorProto.INT64)})
    # Note posteriors of 1.5 throughout and one onset peak per window, at
    # frame 20 on MIDI 60: notes whose amplitude is out of range.
    peak = np.zeros((1, frames, PITCH_ROWS))
    peak[0, 20, 60 - 21] = 0.9
    transcriber(folder, "transcriber_over_one.onnx",
                {onset_name: (peak, frames, TensorProto.FLOAT),
                 note_name: (np.full((1, 1, PITCH_ROWS), 1.5), frames, TensorProto.FLOAT),
                 contour_name: contour})

def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    mel(folder, "mel.onnx")
    mel(folder, "mel_transposed.onnx", transposed=True)
    tracker(folder, "tracker.onnx")
    tracker(folder, "tracker_logits.onnx", beat="beat_logits", downbeat="downbeat_logits")
    tracker(folder, "tracker_no_downbeat.onnx", with_downbeat=False)
    tracker(folder, "tracker_short.onnx", short=True)
    tracker(folder, "tracker_loud_only.onnx", beat_level=0.6)
    declared_order(folder, "order.onnx")
    integer_output(folder, "integer_output.onnx")
    with open(os.path.join(folder, "garbage.onnx"), "wb") as out:
        out.write(bytes((i * 131 + 7) % 256 for i in range(4096)))
    transcriber_standins(folder)


# ---------------------------------------------------------------------------
# The lyric aligner's acoustic model: tone-coded speech.

SPEECH_RATE = 16000
SPEECH_KERNEL = 400  # samples per frame
SPEECH_STRIDE = 320  # samples between frames (0.02 s)
SPEECH_CLASSES = 32
TONE_CLASSES = list(range(4, SPEECH_CLASSES))  # the separator and the letters
LETTER_GAIN = 10.0
BLANK_LOGIT = 5.0


def tone_hz(cls):
    """The tone that class `cls` (4 to 31) answers: 250 Hz steps from 250 Hz."""
    return 250.0 * (cls - 3)


def acoustic(folder, file, classes=SPEECH_CLASSES, drop_last=False, poison=False,
             no_batch=False):
    """input_values [1, n] -> logits [1, (n - 400) div 320 + 1, classes].

    A fixed filter bank: for each tone class a Hann-windowed cosine and sine
    of 400 samples, moved in steps of 320; the logit of a class is 10 times
    the squared amplitude of its tone in the frame (a steady tone, normalised
    to unit variance, reaches about 2). The blank's logit is 5 everywhere, so
    it wins in silence; the three special classes sit at -10.

    drop_last leaves off the last frame; poison puts NaN in class 7 of the
    frames j with j mod 5 = 2 and +inf in class 9 of those with j mod 5 = 4;
    no_batch slices the batch away, leaving logits [0, frames, classes].
    """
    t = np.arange(SPEECH_KERNEL)
    hann = 0.5 - 0.5 * np.cos(2.0 * np.pi * t / SPEECH_KERNEL)
    gain = 2.0 / hann.sum()
    bank = len(TONE_CLASSES)
    kernels = np.zeros((2 * bank, 1, SPEECH_KERNEL), dtype=np.float32)
    mix = np.zeros((2 * bank, classes), dtype=np.float32)
    for i, cls in enumerate(TONE_CLASSES):
        phase = 2.0 * np.pi * tone_hz(cls) * t / SPEECH_RATE
        kernels[i, 0, :] = gain * hann * np.cos(phase)
        kernels[bank + i, 0, :] = gain * hann * np.sin(phase)
        if cls < classes:
            mix[i, cls] = LETTER_GAIN
            mix[bank + i, cls] = LETTER_GAIN
    bias = np.zeros(classes, dtype=np.float32)
    bias[0] = BLANK_LOGIT
    bias[1:4] = -10.0

    last = "sliced" if drop_last else ("clean" if poison else ("whole" if no_batch else "logits"))
    nodes = [
        helper.make_node("Reshape", ["input_values", "as_signal"], ["signal"]),
        helper.make_node("Conv", ["signal", "bank"], ["responses"], strides=[SPEECH_STRIDE]),
        helper.make_node("Mul", ["responses", "responses"], ["powers"]),
        helper.make_node("Transpose", ["powers"], ["frames_first"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["frames_first", "mix"], ["mixed"]),
        helper.make_node("Add", ["mixed", "bias"], ["full" if drop_last else last]),
    ]
    initializers = [
        const("as_signal", [1, 1, -1]),
        numpy_helper.from_array(kernels, "bank"),
        numpy_helper.from_array(mix, "mix"),
        numpy_helper.from_array(bias, "bias"),
    ]
    if drop_last:
        nodes.append(helper.make_node("Slice", ["full", "zero", "minus_one", "one"], ["logits"]))
        initializers += [const("zero", [0]), const("one", [1]), const("minus_one", [-1])]
    if poison:
        nan_row = np.zeros((1, 1, classes), dtype=np.float32)
        nan_row[0, 0, 7] = np.nan
        inf_row = np.zeros((1, 1, classes), dtype=np.float32)
        inf_row[0, 0, 9] = np.inf
        nodes += [
            helper.make_node("Shape", ["clean"], ["clean_shape"]),
            helper.make_node("Gather", ["clean_shape", "axis_frames"], ["frame_count"], axis=0),
            helper.make_node("Range", ["first_frame", "frame_count", "frame_step"], ["frame"]),
            helper.make_node("Mod", ["frame", "five"], ["phase"]),
            helper.make_node("Equal", ["phase", "two"], ["nan_flat"]),
            helper.make_node("Equal", ["phase", "four"], ["inf_flat"]),
            helper.make_node("Reshape", ["nan_flat", "as_column"], ["nan_here"]),
            helper.make_node("Reshape", ["inf_flat", "as_column"], ["inf_here"]),
            helper.make_node("Where", ["nan_here", "nan_row", "zero_f"], ["nan_add"]),
            helper.make_node("Where", ["inf_here", "inf_row", "zero_f"], ["inf_add"]),
            helper.make_node("Add", ["clean", "nan_add"], ["half_poisoned"]),
            helper.make_node("Add", ["half_poisoned", "inf_add"], ["logits"]),
        ]
        initializers += [
            numpy_helper.from_array(np.array(1, dtype=np.int64), "axis_frames"),
            numpy_helper.from_array(np.array(0, dtype=np.int64), "first_frame"),
            numpy_helper.from_array(np.array(1, dtype=np.int64), "frame_step"),
            numpy_helper.from_array(np.array(5, dtype=np.int64), "five"),
            numpy_helper.from_array(np.array(2, dtype=np.int64), "two"),
            numpy_helper.from_array(np.array(4, dtype=np.int64), "four"),
            const("as_column", [1, -1, 1]),
            numpy_helper.from_array(nan_row, "nan_row"),
            numpy_helper.from_array(inf_row, "inf_row"),
            numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero_f"),
        ]
    if no_batch:
        nodes.append(helper.make_node("Slice", ["whole", "zero", "zero", "zero"], ["logits"]))
        initializers.append(const("zero", [0]))
    graph = helper.make_graph(
        nodes, "acoustic",
        [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, [1, "n"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT,
                                       ["batch" if no_batch else 1, "frames", classes])],
        initializer=initializers)
    save(graph, folder, file)


def acoustic_models(folder):
    acoustic(folder, "acoustic.onnx")
    acoustic(folder, "acoustic_short.onnx", drop_last=True)
    acoustic(folder, "acoustic_31.onnx", classes=31)
    acoustic(folder, "acoustic_poison.onnx", poison=True)
    acoustic(folder, "acoustic_no_batch.onnx", no_batch=True)


# ---------------------------------------------------------------------------
# The acoustic model gone bad after a chosen frame: NaN logits from there on.

def acoustic_nan_from(folder, file, first_nan_frame):
    """acoustic.onnx with NaN in class 7 of every frame of a window from
    `first_nan_frame` on; the frames before it are those of acoustic.onnx."""
    model = onnx.load(os.path.join(folder, "acoustic.onnx"))
    graph = model.graph
    for node in graph.node:
        for i, name in enumerate(node.output):
            if name == "logits":
                node.output[i] = "tail_clean"
    nan_row = np.zeros((1, 1, SPEECH_CLASSES), dtype=np.float32)
    nan_row[0, 0, 7] = np.nan
    graph.node.extend([
        helper.make_node("Shape", ["tail_clean"], ["tail_shape"]),
        helper.make_node("Gather", ["tail_shape", "tail_axis"], ["tail_count"], axis=0),
        helper.make_node("Range", ["tail_zero", "tail_count", "tail_step"], ["tail_frame"]),
        helper.make_node("GreaterOrEqual", ["tail_frame", "tail_first"], ["tail_late"]),
        helper.make_node("Reshape", ["tail_late", "tail_column"], ["tail_late_column"]),
        helper.make_node("Where", ["tail_late_column", "tail_nan_row", "tail_zero_f"],
                         ["tail_add"]),
        helper.make_node("Add", ["tail_clean", "tail_add"], ["logits"]),
    ])
    graph.initializer.extend([
        numpy_helper.from_array(np.array(1, dtype=np.int64), "tail_axis"),
        numpy_helper.from_array(np.array(0, dtype=np.int64), "tail_zero"),
        numpy_helper.from_array(np.array(1, dtype=np.int64), "tail_step"),
        numpy_helper.from_array(np.array(first_nan_frame, dtype=np.int64), "tail_first"),
        const("tail_column", [1, -1, 1]),
        numpy_helper.from_array(nan_row, "tail_nan_row"),
        numpy_helper.from_array(np.array(0.0, dtype=np.float32), "tail_zero_f"),
    ])
    save(graph, folder, file)


if __name__ == "__main__":
    main()
    acoustic_models(sys.argv[1])
    acoustic_nan_from(sys.argv[1], "acoustic_nan_tail.onnx", 1500)
