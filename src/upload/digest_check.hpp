// The digests a body must match (RFC 9530), computed as the body passes through: fed with every
// chunk by the task that writes it, asked once after the last whether the body is what its sender
// said. An empty check computes nothing.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bookdrop {

struct ExpectedDigest {
    // As the field names it ("sha-256").
    std::string algorithm;
    const EVP_MD* md;
    std::string bytes;
};

class DigestCheck {
  public:
    DigestCheck() = default;
    // Several values for one algorithm (Content-Digest and Repr-Digest) share one computation.
    explicit DigestCheck(std::vector<ExpectedDigest> expected);

    // Whether there is nothing to compute.
    bool empty() const { return running_.empty(); }

    void update(std::string_view bytes);

    // After the last bytes: nothing when every expected value matches, otherwise each mismatch as
    // "sha-256 expected '<base64>' but computed '<base64>'".
    std::optional<std::string> mismatch();

  private:
    struct ContextFree {
        void operator()(EVP_MD_CTX* context) const;
    };
    struct Running {
        std::string algorithm;
        std::unique_ptr<EVP_MD_CTX, ContextFree> context;
        std::vector<std::string> expected;
        bool failed = false;
    };
    std::vector<Running> running_;
};

}  // namespace bookdrop
