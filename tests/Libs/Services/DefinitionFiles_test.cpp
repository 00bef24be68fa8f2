// The definition files of the four kinds a controller keeps one file per object for (metrics,
// reports, notifications, alarms): a file loads only under its own id's name, and an id loads
// once, each refusal with one warning.
#include <gtest/gtest.h>

#include <string>

#include "Libs/Alarms/Alarms.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Metrics/MetricsEngine.h"
#include "Libs/Notification/NotificationEngine.h"
#include "Libs/Report/ReportEngine.h"
#include "Libs/Services/DefinitionEngine.h"
#include "support/PointModelFixture.h"

namespace {

constexpr const char* kOwn = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* kOther = "00000000-0000-4000-8000-0000000000b2";
constexpr const char* kSrc = "00000000-0000-4000-8000-0000000000aa";

struct Kind {
    const char* folder;
    const char* extension;
    const DefinitionEngineKind* engine;  // null: the alarm registry
    std::string body;                    // the document after its "id"
};

std::string Document(const char* id, const std::string& body) { return std::string(R"({"id": ")") + id + "\", " + body; }

class DefinitionFilesTest : public PointModelTest {};

TEST_F(DefinitionFilesTest, AFileLoadsOnlyUnderItsOwnIdAndAnIdOnlyOnce)
{
    const std::string sources = std::string(R"("sources": [{"id": "a", "source": ")") + kSrc + R"("}])";
    const Kind kinds[] = {
        {"metrics", ".json", &MetricsEngine_Kind, R"("interval": 60000, )" + sources + R"J(, "expression": "avg(a)"})J"},
        {"reports", ".json", &ReportEngine_Kind,
         std::string(R"("sources": [{"id": "a", "ts": ")") + kSrc +
             R"J("}], "columns": [{"id": "s", "expression": "sum(a)"}]})J"},
        {"notifications", ".json", &NotificationEngine_Kind, R"("interval": "daily"})"},
        {"alarms", ".alarm", nullptr, R"("title": "t"})"},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.folder);
        g_LogLines.clear();
        g_ErrorLines.clear();
        ASSERT_EQ(0, Folder_Create(k.folder));
        const std::string own = std::string(k.folder) + "/" + kOwn + k.extension;
        const std::string other = std::string(k.folder) + "/" + kOther + k.extension;
        // The second file carries the first one's id: a save of it would overwrite the first.
        ASSERT_EQ(0, File_WriteStringToPath(own.c_str(), Document(kOwn, k.body).c_str(), 0));
        ASSERT_EQ(0, File_WriteStringToPath(other.c_str(), Document(kOwn, k.body).c_str(), 0));
        const std::string named = std::string(" holds the id ") + kOwn + ", not its own name";
        if (!k.engine) {
            ASSERT_EQ(0, Alarms_Initialize());
            ASSERT_EQ(1, g_Alarms->definitions.count);
            EXPECT_STREQ(kOwn, ((AlarmDefinition*)g_Alarms->definitions.first->item)->id);
            EXPECT_EQ(1, LogCount(named));
            Alarms_Dispose();
        } else {
            DefinitionEngine* engine = nullptr;
            ASSERT_EQ(0, DefinitionEngine_Initialize(k.engine, &engine));
            ASSERT_EQ(1, engine->definitions.count);
            EXPECT_STREQ(kOwn, k.engine->IdText(engine->definitions.first->item));
            EXPECT_EQ(1, LogCount(named));
            // The folder read again: every id there is loaded already.
            EXPECT_EQ(0, DefinitionEngine_LoadAll(engine));
            EXPECT_EQ(1, engine->definitions.count);
            EXPECT_EQ(1, LogCount(std::string("repeats the id ") + kOwn));
            // A pass over the one definition of that id acquires its series once.
            for (int i = 0; i < 3; i++) DefinitionEngine_Work(engine, 0);
            EXPECT_EQ(0, ErrorCount("TimeSeriesRegistry_Acquire failed"));
            DefinitionEngine_Dispose(engine);
        }
        // Neither file was written over.
        EXPECT_NE(std::string::npos, ReadFileText(other).find(kOwn));
    }
}

}  // namespace
