// The corpus of real file pairs, as ../shared/bench/corpus.sh lists them:
// a line per pair, "<name>\t<old file>\t<new file>".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::bench {

struct CorpusPair {
  std::string name;
  std::filesystem::path old_file;
  std::filesystem::path new_file;
};

// The pairs the list file `list` names, in its order; lines without three
// fields are passed over. Nothing when the file can't be read.
std::vector<CorpusPair> read_corpus_list(const std::filesystem::path& list);

}  // namespace velmora::bench
