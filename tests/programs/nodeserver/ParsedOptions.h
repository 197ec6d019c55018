// nodeserver's command line parsed from words, for the option tests.
#ifndef NORVEX_TESTS_PARSEDOPTIONS_H
#define NORVEX_TESTS_PARSEDOPTIONS_H

#include <string>
#include <vector>

#include "programs/nodeserver/ServerOptions.h"

namespace testsupport {

// Parses the words as nodeserver's arguments. The options point into the argument texts, so
// the words live as long as the result.
struct ParsedOptions {
   explicit ParsedOptions(const std::vector<std::string> & w) : words(w)
   {
      words.insert(words.begin(), "nodeserver");
      for (auto & word : words) argv.push_back(&word[0]);
      norvex::String err;
      status = norvex::ParseNodeServerOptions((int) argv.size(), argv.data(), options, err);
      error = err.Cstr();
   }
   std::vector<std::string> words;
   std::vector<char *> argv;
   norvex::NodeServerOptions options;
   norvex::status_t status;
   std::string error;
};

}  // namespace testsupport

#endif
