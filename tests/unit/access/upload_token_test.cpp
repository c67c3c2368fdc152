// Which Authorization values the upload token admits.
#include "access/upload_token.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace bookdrop {
namespace {

constexpr std::string_view token = "s3cret-token-0123456789";

TEST(UploadToken, AdmitsOnlyTheBearerTokenItself) {
    struct Case {
        std::optional<std::string_view> authorization;
        bool admitted;
    };
    const Case cases[] = {
        {"Bearer s3cret-token-0123456789", true},
        {"bearer s3cret-token-0123456789", true},
        {"BEARER   s3cret-token-0123456789", true},
        {std::nullopt, false},
        {"", false},
        {"Bearer", false},
        {"Bearer ", false},
        {"s3cret-token-0123456789", false},
        {"Basic s3cret-token-0123456789", false},
        {"Bearers3cret-token-0123456789", false},
        {"Bearer s3cret-token-012345678", false},
        {"Bearer s3cret-token-01234567890", false},
        {"Bearer S3CRET-TOKEN-0123456789", false},
        {"Bearer s3cret-token-0123456789 extra", false},
    };
    const UploadToken upload_token(token);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authorization.value_or("(no field)"));
        EXPECT_EQ(upload_token.admits(c.authorization), c.admitted);
    }
}

}  // namespace
}  // namespace bookdrop
