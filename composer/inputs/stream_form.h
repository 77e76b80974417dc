// The form a composed stream takes unless its maker asks for the other.
#pragma once

#include "stream/format/stream_format.h"

namespace velmora::composer {

// The default form: a manifest without a `form` key, `mkpatch file` and
// `mkpatch dir` without --written, and every Script the composer is handed.
// The smallest, since the applier images this release builds read it.
inline constexpr stream::StreamForm kDefaultStreamForm = stream::StreamForm::compact;

}  // namespace velmora::composer
