// The one-include header compiles on its own and brings in the whole public interface.
#include "norvex/norvex.h"

#include <gtest/gtest.h>

TEST(NorvexHeader, BringsInTheWholeInterface)
{
   norvex::Message m(1);
   EXPECT_EQ(norvex::B_NO_ERROR, m.AddString("s", "x"));
   norvex::MessageIOGateway gateway;
   EXPECT_FALSE(gateway.HasBytesToOutput());
}

#include <filesystem>
#include <fstream>
#include <sstream>

TEST(NorvexHeader, IncludesEveryPublicHeader)
{
   const std::filesystem::path src = std::filesystem::path(NORVEX_SOURCE_DIR) / "norvex";
   std::ifstream in(src / "norvex.h");
   std::stringstream ss;
   ss << in.rdbuf();
   const std::string text = ss.str();
   for (const auto & entry : std::filesystem::recursive_directory_iterator(src))
   {
      const std::string rel = std::filesystem::relative(entry.path(), src).generic_string();
      if ((entry.path().extension() != ".h") || (rel == "norvex.h")) continue;
      EXPECT_NE(std::string::npos, text.find("#include \"norvex/" + rel + "\"")) << rel << " is missing from norvex.h";
   }
}
