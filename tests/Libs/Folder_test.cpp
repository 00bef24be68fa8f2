#include "Libs/Folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

bool IsDir(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool Exists(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}
mode_t ModeOf(const std::string& p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::vector<std::string> Names(const char* path)
{
    std::vector<std::string> names;
    Folder folder;
    if (Folder_Open(&folder, path) != 0) return names;
    FolderItem item;
    while (Folder_HasNext(&folder)) {
        if (Folder_ReadItem(&folder, &item) == 0) names.push_back(item.name);
        Folder_Next(&folder);
    }
    Folder_Close(&folder);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(FolderGetFullPath, CollapsesSlashesKeepsAbsoluteAndCutsLongPaths)
{
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"TS//a///b.ts", "TS/a/b.ts"},
        {"/etc/tulo", "/etc/tulo"},
        {"//etc//tulo/", "/etc/tulo/"},
        {"apps/", "apps/"},
        {"", ""},
        {std::string(2000, 'x'), std::string(1023, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        EXPECT_EQ(c.out, Folder_GetFullPath(c.in.c_str()));
    }
    // The buffer itself, or a tail of it, resolves in place; null leaves it as it is.
    snprintf(g_FolderBuffer, sizeof(g_FolderBuffer), "xx/a//b");
    EXPECT_STREQ("a/b", Folder_GetFullPath(g_FolderBuffer + 3));
    EXPECT_STREQ("a/b", Folder_GetFullPath(nullptr));
}

TEST(FolderResolvePath, RefusesWhatWouldBeCut)
{
    char out[Folder_BUFFER_SIZE];
    EXPECT_EQ(0, Folder_ResolvePath("a//b", out, sizeof(out)));
    EXPECT_STREQ("a/b", out);
    EXPECT_EQ(-1, Folder_ResolvePath(std::string(1024, 'x').c_str(), out, sizeof(out)));
    EXPECT_EQ(0, Folder_ResolvePath(std::string(1023, 'x').c_str(), out, sizeof(out)));
    EXPECT_EQ(-1, Folder_ResolvePath(nullptr, out, sizeof(out)));
    char small[4];
    EXPECT_EQ(-1, Folder_ResolvePath("abcd", small, sizeof(small)));
}

TEST(FolderIsSafeName, AdmitsOnlyPlainFileNames)
{
    struct Case { const char* name; int safe; };
    const Case cases[] = {
        {"config.json", 1}, {"0b7e4c2a-1f3d-4e5a-9c8b-7a6d5e4f3a2b", 1}, {".staging", 1}, {"a.b.c", 1},
        {nullptr, 0}, {"", 0}, {".", 0}, {"..", 0}, {"a..b", 0}, {"../x", 0}, {"a/b", 0}, {"/etc", 0},
        {"a\\b", 0}, {"x/", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(c.safe, Folder_IsSafeName(c.name));
    }
    EXPECT_EQ(1, Folder_IsSafeName(std::string(255, 'n').c_str()));
    EXPECT_EQ(0, Folder_IsSafeName(std::string(256, 'n').c_str()));
}

TEST(FolderCreate, ResultsAndParents)
{
    TempRoot root;
    struct Case { std::string path; int result; };
    const Case cases[] = {
        // The trailing slash creates apps/1234 on the way, so the last step finds it there.
        {"apps/1234/", 1},
        {"apps/1234", 1},
        {"a\\b", 0},
        {"deep/er/still", 0},
        {"", -1},
        {std::string(1024, 'y'), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40));
        EXPECT_EQ(c.result, Folder_Create(c.path.c_str()));
    }
    EXPECT_EQ(-1, Folder_Create(nullptr));
    EXPECT_TRUE(IsDir(root.file("apps/1234")));
    EXPECT_TRUE(IsDir(root.file("a")));
    EXPECT_TRUE(IsDir(root.file("deep/er/still")));
    EXPECT_FALSE(Exists(root.file(std::string(1023, 'y'))));

    // A file where a parent should be: the mkdir fails and says so.
    ASSERT_TRUE(WriteFileText(root.file("plain"), "x"));
    EXPECT_EQ(-1, Folder_Create("plain/sub"));

    // Absolute paths are taken as they stand.
    std::string absolute = root.file("abs/x");
    EXPECT_EQ(0, Folder_Create(absolute.c_str()));
    EXPECT_TRUE(IsDir(absolute));

    EXPECT_EQ(0, Folder_CreateRecursive("r//s/t"));
    EXPECT_TRUE(IsDir(root.file("r/s/t")));
    EXPECT_EQ(-1, Folder_CreateRecursive(""));
    EXPECT_EQ(-1, Folder_CreateRecursive(nullptr));
}

TEST(FolderCreatePrivate, OwnerOnlyAlsoWhenItExisted)
{
    TempRoot root;
    EXPECT_EQ(0, Folder_CreatePrivate("etc/tulo/certs"));
    EXPECT_EQ(0700u, ModeOf(root.file("etc/tulo/certs")));
    ASSERT_EQ(0, chmod(root.file("etc/tulo/certs").c_str(), 0755));
    EXPECT_EQ(1, Folder_CreatePrivate("etc/tulo/certs"));
    EXPECT_EQ(0700u, ModeOf(root.file("etc/tulo/certs")));
}

TEST(FolderIterate, EmptyFolderYieldsDotEntriesAsDirectories)
{
    TempRoot root;
    ASSERT_EQ(0, Folder_Create("empty"));
    Folder folder;
    ASSERT_EQ(0, Folder_Open(&folder, "empty"));
    std::vector<std::string> names;
    FolderItem item;
    while (Folder_HasNext(&folder)) {
        ASSERT_EQ(0, Folder_ReadItem(&folder, &item));
        EXPECT_EQ(1, item.directory);
        names.push_back(item.name);
        EXPECT_EQ(0, Folder_Next(&folder));
    }
    EXPECT_EQ(-1, Folder_Next(&folder));
    EXPECT_EQ(-1, Folder_ReadItem(&folder, &item));
    Folder_Close(&folder);
    Folder_Close(nullptr);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{".", ".."}), names);
    EXPECT_EQ(1, Folder_isEmpty("empty"));
    EXPECT_EQ(1, Folder_Exists("empty"));
    EXPECT_EQ(0, Folder_Exists("missing"));
    EXPECT_EQ(1, Folder_isEmpty("missing"));
    EXPECT_EQ(-1, Folder_Open(&folder, "missing"));
    EXPECT_EQ(-1, Folder_Open(&folder, ""));
    EXPECT_EQ(0, Folder_HasNext(&folder));
}

TEST(FolderIterate, ItemFieldsGiveAPathThatWorksAgain)
{
    TempRoot root;
    ASSERT_EQ(0, Folder_Create("d/sub"));
    ASSERT_TRUE(WriteFileText(root.file("d/data.tar.gz"), "x"));
    ASSERT_TRUE(WriteFileText(root.file("d/noext"), "x"));
    for (const std::string& base : {std::string("d"), root.file("d")}) {
        SCOPED_TRACE(base);
        Folder folder;
        ASSERT_EQ(0, Folder_Open(&folder, base.c_str()));
        int seen = 0;
        FolderItem item;
        while (Folder_HasNext(&folder)) {
            ASSERT_EQ(0, Folder_ReadItem(&folder, &item));
            std::string name = item.name;
            EXPECT_EQ(base + "/" + name, item.fullPath);
            EXPECT_TRUE(Exists(item.relativePath));
            if (name == "data.tar.gz") {
                EXPECT_STREQ("gz", item.extension);
                EXPECT_EQ(1, item.isRegularFile);
                EXPECT_EQ(0, item.directory);
                ++seen;
            } else if (name == "noext") {
                EXPECT_STREQ("", item.extension);
                ++seen;
            } else if (name == "sub") {
                EXPECT_EQ(1, item.isDirectory);
                ++seen;
            }
            Folder_Next(&folder);
        }
        Folder_Close(&folder);
        EXPECT_EQ(3, seen);
    }
    EXPECT_EQ(0, Folder_isEmpty("d"));
}

TEST(FolderRemove, RemovesTreesAndMissingFoldersAreFine)
{
    TempRoot root;
    EXPECT_EQ(0, Folder_RemoveAll("missing"));
    EXPECT_EQ(0, Folder_RemoveAll(""));
    ASSERT_EQ(0, Folder_Create("reports/output/nested/deeper"));
    ASSERT_TRUE(WriteFileText(root.file("reports/output/a.txt"), "a"));
    ASSERT_TRUE(WriteFileText(root.file("reports/output/nested/b.txt"), "b"));
    ASSERT_TRUE(WriteFileText(root.file("reports/output/nested/deeper/c"), "c"));

    EXPECT_EQ(0, Folder_RemoveAll("reports"));
    EXPECT_TRUE(IsDir(root.file("reports")));
    EXPECT_EQ(1, Folder_isEmpty("reports"));

    ASSERT_EQ(0, Folder_Create("reports/output/nested"));
    ASSERT_TRUE(WriteFileText(root.file("reports/output/nested/b.txt"), "b"));
    EXPECT_EQ(0, Folder_Remove(root.file("reports").c_str()));
    EXPECT_FALSE(Exists(root.file("reports")));
    EXPECT_EQ(-2, Folder_Remove("reports"));
}

TEST(FolderRemove, NeverFollowsALinkOutOfTheTree)
{
    TempRoot root;
    ASSERT_EQ(0, Folder_Create("outside/keep"));
    ASSERT_TRUE(WriteFileText(root.file("outside/keep/secret"), "s"));
    ASSERT_TRUE(WriteFileText(root.file("outside/file"), "f"));
    ASSERT_EQ(0, Folder_Create("tree/sub"));
    ASSERT_EQ(0, symlink(root.file("outside").c_str(), root.file("tree/sub/dirlink").c_str()));
    ASSERT_EQ(0, symlink(root.file("outside/file").c_str(), root.file("tree/filelink").c_str()));
    ASSERT_EQ(0, symlink(root.file("nowhere").c_str(), root.file("tree/dangling").c_str()));

    EXPECT_EQ(0, Folder_Remove("tree"));
    EXPECT_FALSE(Exists(root.file("tree")));
    EXPECT_EQ("s", ReadFileText(root.file("outside/keep/secret")));
    EXPECT_EQ("f", ReadFileText(root.file("outside/file")));

    // A folder named by a link loses only the link.
    ASSERT_EQ(0, symlink(root.file("outside").c_str(), root.file("alias").c_str()));
    EXPECT_EQ(0, Folder_Remove("alias"));
    EXPECT_FALSE(Exists(root.file("alias")));
    EXPECT_EQ("s", ReadFileText(root.file("outside/keep/secret")));
}

TEST(FolderRemove, ReportsWhatCouldNotBeRemoved)
{
    TempRoot root;
    // Root removes from read-only folders, so the folders are made and removed by nobody.
    ASSERT_EQ(0, chmod(root.path().c_str(), 0777));
    int failed = RunUnprivileged([&] {
        if (Folder_Create("t/locked") != 0 || !WriteFileText(root.file("t/locked/f"), "x") ||
            chmod(root.file("t/locked").c_str(), 0500) != 0)
            return 1;
        int step = Folder_RemoveAll("t") != -1 ? 2 : Folder_RemoveAll("t/locked") != -2 ? 3
                 : Folder_Remove("t/locked") != -1 ? 4 : !Exists(root.file("t/locked/f")) ? 5 : 0;
        chmod(root.file("t/locked").c_str(), 0700);
        return step;
    });
    EXPECT_EQ(0, failed) << "1 set-up, 2-4 the removal that should fail, 5 the file is gone";
}

TEST(FolderCopyMove, CopiesTreesWithoutLinksAndMoves)
{
    TempRoot root;
    ASSERT_EQ(0, Folder_Create("src/sub"));
    ASSERT_TRUE(WriteFileText(root.file("src/a"), "alpha"));
    ASSERT_TRUE(WriteFileText(root.file("src/sub/b"), "beta"));
    ASSERT_TRUE(WriteFileText(root.file("elsewhere"), "e"));
    ASSERT_EQ(0, symlink(root.file("elsewhere").c_str(), root.file("src/link").c_str()));
    EXPECT_EQ(0, Folder_Copy("src", "dst"));
    EXPECT_EQ("alpha", ReadFileText(root.file("dst/a")));
    EXPECT_EQ("beta", ReadFileText(root.file("dst/sub/b")));
    EXPECT_FALSE(Exists(root.file("dst/link")));
    EXPECT_EQ(-2, Folder_Copy("missing", "dst2"));

    EXPECT_EQ(0, Folder_Move(root.file("dst").c_str(), root.file("moved").c_str()));
    EXPECT_EQ("beta", ReadFileText(root.file("moved/sub/b")));
    EXPECT_EQ(-1, Folder_Rename(root.file("dst").c_str(), root.file("again").c_str()));
    EXPECT_EQ((std::vector<std::string>{".", "..", "a", "sub"}), Names("moved"));
}

TEST(FolderRemove, RefusesPathsThatWouldBeCutInsteadOfRemovingAnotherFile)
{
    TempRoot root;
    // Six levels of 200-character names put the innermost file beyond 1023 characters.
    std::string rel = "t";
    ASSERT_EQ(0, Folder_Create(rel.c_str()));
    for (int i = 0; i < 6; ++i) {
        rel += "/" + std::string(200, static_cast<char>('a' + i));
        ASSERT_EQ(0, mkdir(root.file(rel).c_str(), 0777)) << rel.size();
    }
    ASSERT_TRUE(WriteFileText(root.file(rel + "/f"), "x"));
    EXPECT_EQ(-1, Folder_RemoveAll("t"));
    EXPECT_EQ("x", ReadFileText(root.file(rel + "/f")));
}
