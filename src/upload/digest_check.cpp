#include "upload/digest_check.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "upload/base64.hpp"

namespace bookdrop {

void DigestCheck::ContextFree::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

DigestCheck::DigestCheck(std::vector<ExpectedDigest> expected) {
    for (auto& digest : expected) {
        auto same = std::find_if(running_.begin(), running_.end(), [&](const Running& running) {
            return running.algorithm == digest.algorithm;
        });
        if (same == running_.end()) {
            std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
            if (!context || EVP_DigestInit_ex(context.get(), digest.md, nullptr) != 1) {
                throw std::runtime_error("cannot start a " + digest.algorithm + " digest");
            }
            running_.push_back({std::move(digest.algorithm), std::move(context), {}});
            same = running_.end() - 1;
        }
        same->expected.push_back(std::move(digest.bytes));
    }
}

void DigestCheck::update(std::string_view bytes) {
    for (auto& running : running_) {
        if (EVP_DigestUpdate(running.context.get(), bytes.data(), bytes.size()) != 1) {
            running.failed = true;
        }
    }
}

std::optional<std::string> DigestCheck::mismatch() {
    std::string description;
    auto add = [&description](std::string text) {
        if (!description.empty()) description += "; ";
        description += text;
    };
    for (auto& running : running_) {
        std::string computed(EVP_MAX_MD_SIZE, '\0');
        unsigned size = 0;
        if (running.failed ||
            EVP_DigestFinal_ex(running.context.get(),
                               reinterpret_cast<unsigned char*>(computed.data()), &size) != 1) {
            add(running.algorithm + " could not be computed");
            continue;
        }
        computed.resize(size);
        for (const auto& expected : running.expected) {
            if (expected == computed) continue;
            add(running.algorithm + " expected '" + base64_encode(expected) + "' but computed '" +
                base64_encode(computed) + "'");
        }
    }
    if (description.empty()) return std::nullopt;
    return description;
}

}  // namespace bookdrop
