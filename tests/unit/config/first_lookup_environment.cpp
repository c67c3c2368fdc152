// The first setting lookup of a process loads .env from the working directory. Every test program
// run makes that first lookup here, in a private directory whose .env sets one known variable,
// so no test sees a .env of the machine it runs on.
#include <gtest/gtest.h>

#include "config/setting.hpp"
#include "temp_tree.hpp"
#include "first_lookup_environment.hpp"

namespace bookdrop::test {
namespace {

class FirstLookupEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        TempTree tree;
        tree.file(".env", std::string(first_lookup_variable) + "=" +
                              std::string(first_lookup_value) + "\n");
        ScopedWorkingDirectory inside(tree.root());
        (void)lookup_setting(first_lookup_variable);
    }

    void TearDown() override { ::unsetenv(std::string(first_lookup_variable).c_str()); }
};

[[maybe_unused]] auto* const registered =
    ::testing::AddGlobalTestEnvironment(new FirstLookupEnvironment);

}  // namespace
}  // namespace bookdrop::test
