#include "Libs/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "Libs/hex.h"

TEST(Sha256, PublishedVectorsInOneAndManyPieces) {
    struct Case { const char* text; const char* sha; };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        for (uint32_t piece : {static_cast<uint32_t>(text.size() + 1), 1u, 7u}) {
            sha256_hash_context ctx;
            uint8_t out[SHA256_DIGEST_SIZE];
            ASSERT_EQ(0, sha256_hash_init(&ctx));
            for (size_t done = 0; done < text.size(); done += piece)
                ASSERT_EQ(0, sha256_hash_update(&ctx, text.data() + done,
                                                static_cast<uint32_t>(std::min<size_t>(piece, text.size() - done))));
            ASSERT_EQ(0, sha256_hash_final(&ctx, out));
            EXPECT_STREQ(c.sha, hex_toString(out, sizeof out));
        }
    }
}
