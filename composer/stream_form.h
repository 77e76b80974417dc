// The two forms a composed patch stream takes.
#pragma once

namespace velmora {

// written: every operand and literal byte in one data section, one code per
// command (the form every applier reads). compact: the commands' codes,
// operands, difference bytes and literal bytes in four sections, each
// LZMA-coded where that makes it smaller, with `add` edits over
// approximate matches (stream/writer/stream_writer.h's finish_compact).
enum class StreamForm { written, compact };

// The form a stream takes unless its maker asks for the other: a manifest
// without a `form` key, `mkpatch file` and `mkpatch dir` without --written,
// and every Script the composer is handed. The smallest, since the applier
// images this release builds read it.
inline constexpr StreamForm kDefaultStreamForm = StreamForm::compact;

}  // namespace velmora
