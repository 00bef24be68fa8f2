#include "Libs/Args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs Args_Init over copies of the texts, so the test can see whether argv was changed.
struct Argv {
    std::vector<std::string> texts;
    std::vector<char*> ptrs;
    explicit Argv(std::vector<std::string> t) : texts(std::move(t))
    {
        for (auto& s : texts) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int)texts.size(); }
    char** argv() { return ptrs.data(); }
};

class ArgsTest : public ::testing::Test {
protected:
    void TearDown() override { Args_Dispose(); }
};

TEST_F(ArgsTest, SplitsNameAndValueAndLeavesArgvIntact)
{
    Argv a({"/usr/bin/TuloController", "daemon", "rp-router=10.0.0.1:8080", "rp-router-port:8080",
            "x=", "k:v=w", "rp-router=second"});
    const std::vector<std::string> before = a.texts;
    Args_Init(a.argc(), a.argv());

    struct Case { const char* name; int exist; const char* value; };
    const Case cases[] = {
        {"app_path", 1, "/usr/bin/TuloController"},
        {"/usr/bin/TuloController", 1, ""},   // argv[0] is an argument too
        {"daemon", 1, ""},
        {"rp-router", 1, "10.0.0.1:8080"},    // '=' wins over an earlier ':'; first entry wins
        {"rp-router-port", 1, "8080"},
        {"x", 1, ""},
        {"k:v", 1, "w"},
        {"missing", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.exist, Args_Exist(c.name));
        EXPECT_STREQ(c.value, Args_Read(c.name));
    }
    EXPECT_EQ(nullptr, Args_Get("missing"));
    ASSERT_NE(nullptr, Args_Get("rp-router"));
    EXPECT_STREQ("rp-router", Args_Get("rp-router")->name);

    // The restart re-executes with the same argv: every text must be as it was, terminators
    // included.
    for (size_t i = 0; i < before.size(); i++) EXPECT_STREQ(before[i].c_str(), a.argv()[i]);
    EXPECT_EQ(8, g_Args.list.count);
}

TEST_F(ArgsTest, NoArgvGivesTheDefaultAppPath)
{
    Args_Init(0, nullptr);
    EXPECT_STREQ("./TuloController", Args_Read("app_path"));
    EXPECT_EQ(1, g_Args.list.count);
}

TEST_F(ArgsTest, InitAgainReplacesAndAddAppends)
{
    Argv a({"prog", "one=1"});
    Args_Init(a.argc(), a.argv());
    Argv b({"prog", "two=2"});
    Args_Init(b.argc(), b.argv());
    EXPECT_EQ(0, Args_Exist("one"));
    EXPECT_STREQ("2", Args_Read("two"));

    EXPECT_EQ(0, Args_Add("rp-evil-echo", nullptr));
    EXPECT_EQ(1, Args_Exist("rp-evil-echo"));
    EXPECT_STREQ("", Args_Read("rp-evil-echo"));
    EXPECT_EQ(-1, Args_Add(nullptr, "v"));

    Args_Dispose();
    EXPECT_EQ(0, g_Args.list.count);
    EXPECT_EQ(0, Args_Exist("app_path"));
}

}  // namespace
