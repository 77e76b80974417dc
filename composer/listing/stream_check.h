// The rules every stream the composer writes keeps, checked on the decoded
// stream: the composer checks what it is about to write, and `mkpatch list`
// checks an existing program.
//
// Limits: every limit of stream/format/stream_format.h (the lengths of strings and
// texts, the names that the applier's texts carry, at most three
// `findsource` names and no "%" in its message) and sizes below 2^31. Names
// are relative, without a drive and never climb with "..".
//
// Composition: title `print` (optional), `findsource` (optional), one
// `checksource` per patched file in block order, `checkspace` with the sum
// of the new sizes (what the applier stages at once) or the largest, in
// revision 2 the `removefile`s (each name once, no temporary name, none
// that a block puts in place, compared without letter case), then file
// blocks (patched: `opentarget` temp, `opensource`
// name, data commands, `closesource`, `closetarget`, `movefile` temp name;
// created: `print` "creating NAME ... ", `opentarget` temp, inserts,
// `closetarget`, `movefile` temp name; in revision 2 either may carry a
// `setmode` of the executable bit or none right after its `opentarget`)
// and `end` as the last code. In revision 2 a block may open any old file
// as its source, one after another (`opensource` ... `closesource` between
// its data commands, a created file's block too), each named by a
// `checksource` (in any order, a patched file's with the new size and
// checksum its block writes); no data command but an insert stands where
// no source is open. Temporary
// names are the final name's base name without extension plus ".$$$". Counts
// take the form that fits them, no command carries more than one split piece
// (copies and the compact form's adds of 65,535, inserts and replaces of
// 65,536), no two seeks stand
// together and two commands of one kind stand together only as the pieces of
// a split run. Data commands stay inside the old
// file (an add moves through it as a copy does) and write exactly the size
// `closetarget` requires. A compact stream is checked as its written twin
// (stream/reader/stream_decoder.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream/reader/stream_decoder.h"

namespace velmora::composer {

// Why `name` can't be a file name in a stream (empty, absolute, with a drive
// or a ".." component), or nothing when it can.
std::optional<std::string> name_problem(std::string_view name);

// Why `name` can't be a name of the compact form's revision 2 besides that
// (its length, a part's length, a NUL, bytes that are no UTF-8), or nothing.
std::optional<std::string> long_name_problem(std::string_view name);

// The temporary name of a final name: its base name without directory and
// extension, followed by ".$$$".
std::string temporary_name(std::string_view final_name);

// Every broken rule or limit, one readable line each; empty when all hold.
std::vector<std::string> check_stream(const stream::DecodedStream& stream);

}  // namespace velmora::composer
