/*
 * Splits list lines at their first two tabs and gathers the pairs in a vector.
 */
#include "bench/pairs/corpus_list.h"

#include <fstream>
#include <sstream>

namespace velmora::bench {

std::vector<CorpusPair> read_corpus_list(const std::filesystem::path& list) {
  std::vector<CorpusPair> pairs;
  std::ifstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, old_file, new_file;
    // The third read has no tab delimiter, so further tabs stay in the new file's path.
    if (!std::getline(fields, name, '\t') || !std::getline(fields, old_file, '\t') || !std::getline(fields, new_file))
      continue;
    pairs.push_back(CorpusPair{name, old_file, new_file});
  }
  return pairs;
}

}  // namespace velmora::bench
