#include "Libs/Logics/Blocks/Global/Logics_Page.h"

#include "Libs/Logics/LogicsTest.h"

namespace {

constexpr const char* kApp = "3a1f0c2e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";

class PageTest : public LogicsDeviceTest {};

TEST_F(PageTest, InputBlocksPublishPointsAndFollowThem)
{
    Logic* app = Start(kApp, R"({"version": 3, "id": "3a1f0c2e-5b6d-4e7f-8a9b-0c1d2e3f4a5b", "block": [
        {"id": 1, "type": 4, "uuid": "00000000-0000-4000-8000-000000000001",
         "constant": {"Scope": 3, "Name": "Setpoint", "Unit": "C", "Value": 21.5, "LogInterval": 0}},
        {"id": 2, "type": 4, "uuid": "00000000-0000-4000-8000-000000000002",
         "constant": {"Scope": 0, "Name": "Plain"}},
        {"id": 3, "type": 2, "uuid": "00000000-0000-4000-8000-000000000003",
         "constant": {"Scope": 4, "Name": "Button", "Pulse": true}},
        {"id": 4, "type": 6, "uuid": "00000000-0000-4000-8000-000000000004",
         "constant": {"Scope": 5, "Name": "Text", "Value": "hello", "Description": "a text"}},
        {"id": 5, "type": 4, "uuid": "00000000-0000-4000-8000-000000000005",
         "constant": {"Scope": 9, "Name": "NotAPoint"}}]})");
    ASSERT_NE(nullptr, app);
    EXPECT_STREQ(kApp, app->appUuid.text);
    VirtualPoint* setpoint = Point(kApp, "Setpoint");
    VirtualPoint* button = Point(kApp, "Button");
    ASSERT_TRUE(setpoint && button);
    EXPECT_EQ(nullptr, Point(kApp, "Plain"));
    EXPECT_EQ(nullptr, Point(kApp, "NotAPoint"));  // a Scope above 5 reads as 0
    EXPECT_STREQ("C", setpoint->unit);
    EXPECT_EQ(0u, setpoint->direction);
    EXPECT_EQ("BOOL(True)", std::string(ComValue_ToString(&button->pulse)));
    EXPECT_EQ("BOOL(False)", std::string(ComValue_ToString(&button->defaultValue)));

    double* out = Output<double>(app, 1, "DEC", "Output");
    Logic_Work(app, 1.0, 1);
    EXPECT_EQ(21.5, *out);  // the point's initial value
    EXPECT_STREQ("hello", Output<wString>(app, 4, "STRING", "Output")->text);
    EXPECT_EQ(0, Receive(setpoint, "DOUBLE(19.25)"));
    Logic_Work(app, 1.1, -1);
    EXPECT_EQ(19.25, *out);
    Logic_Work(app, 1.2, -1);
    EXPECT_EQ(0, *Output<double>(app, 2, "DEC", "Output"));

    // A pulse goes to the block and falls back with the point.
    uint8_t* pressed = Output<uint8_t>(app, 3, "BOOL", "Output");
    EXPECT_EQ(0, Receive(button, nullptr));
    Logic_Work(app, 1.3, -1);
    EXPECT_EQ(1, *pressed);
    SystemClock_Advance(VirtualPoint_PULSE_MS + 10);
    VirtualPoint_Work(button, SystemMonotonicMS(nullptr));
    Logic_Work(app, 1.6, -1);
    EXPECT_EQ(0, *pressed);

    // Disposing the application takes its points off the device.
    Stop(kApp);
    EXPECT_EQ(nullptr, Logics_GetApplication(logics, kApp));
}

TEST_F(PageTest, OutputBlocksWriteTheirInputToThePoint)
{
    Logic* app = Start(kApp, R"({"version": 3, "block": [
        {"id": 1, "type": 6, "uuid": "00000000-0000-4000-8000-000000000001", "constant": {"Name": "In"}},
        {"id": 2, "type": 7, "uuid": "00000000-0000-4000-8000-000000000002",
         "constant": {"Scope": 3, "Name": "Long"},
         "input": [{"type": "STRING", "name": "Input", "output": "Output", "block": 1}]},
        {"id": 3, "type": 3, "uuid": "00000000-0000-4000-8000-000000000003",
         "constant": {"Scope": 3, "Name": "Flag"},
         "input": [{"type": "BOOL", "name": "Input", "output": "Output", "block": 4}]},
        {"id": 4, "type": 204, "uuid": "00000000-0000-4000-8000-000000000004",
         "input": [{"type": "BOOL", "name": "Input", "output": "Output", "block": 5}]},
        {"id": 5, "type": 2, "uuid": "00000000-0000-4000-8000-000000000005", "constant": {"Name": "Zero"}}]})");
    ASSERT_NE(nullptr, app);
    VirtualPoint* text = Point(kApp, "Long");
    VirtualPoint* flag = Point(kApp, "Flag");
    ASSERT_TRUE(text && flag);
    EXPECT_EQ(1u, text->direction);

    std::string longText(200, 'x');
    longText[127] = 'y';
    wString_Set(Output<wString>(app, 1, "STRING", "Output"), longText.c_str());
    Logic_Work(app, 1.0, 1);  // the input block keeps its own text: it has no point and no input
    EXPECT_EQ(200u, Output<wString>(app, 2, "STRING", "Value")->length);
    EXPECT_EQ("STRING(" + longText.substr(0, 128) + ")", Peek(text));
    Logic_Work(app, 1.1, -1);
    EXPECT_EQ("BOOL(True)", Peek(flag));  // NOT of the unconnected-point input block's 0
}

TEST_F(PageTest, LinkedInputsReadTheLinkedOutputBlock)
{
    Logic* app = Start(kApp, R"({"version": 3, "block": [
        {"id": 1, "type": 4, "uuid": "00000000-0000-4000-8000-000000000001",
         "constant": {"Scope": 1}, "link": "00000000-0000-4000-8000-00000000000A"},
        {"id": 2, "type": 5, "uuid": "00000000-0000-4000-8000-00000000000a", "constant": {"Name": "Out"}},
        {"id": 3, "type": 4, "uuid": "00000000-0000-4000-8000-000000000003",
         "constant": {"Scope": 1}, "link": "00000000-0000-4000-8000-0000000000ff"},
        {"id": 4, "type": 4, "uuid": "00000000-0000-4000-8000-000000000004",
         "constant": {"Scope": 1}, "link": "00000000-0000-4000-8000-000000000005"},
        {"id": 5, "type": 204, "uuid": "00000000-0000-4000-8000-000000000005"},
        {"id": 6, "type": 5, "uuid": "00000000-0000-4000-8000-000000000006",
         "input": [{"type": "DEC", "name": "Input", "output": "Output", "block": 1}]},
        {"id": 7, "type": 5, "uuid": "00000000-0000-4000-8000-000000000007",
         "input": [{"type": "DEC", "name": "Input", "output": "Output", "block": 3},
                   {"type": "DEC", "name": "Input", "output": "Output", "block": 4}]}]})");
    ASSERT_NE(nullptr, app);
    double* linked = Output<double>(app, 2, "DEC", "Value");
    auto* consumer = (Logics_DecimalOutput*)Logic_GetBlock(app, 6)->instance;
    EXPECT_EQ(linked, consumer->input);
    EXPECT_EQ(1, CountLines("ERR DecimalInput Logics_DecimalInput: Failed to find linked block!"));
    EXPECT_EQ(1, CountLines("Logics_DecimalInput:"));  // the NOT block is refused silently
    *linked = 4.5;
    Logic_Work(app, 1.0, 1);
    EXPECT_EQ(4.5, *Output<double>(app, 6, "DEC", "Value"));
    EXPECT_EQ(0, *Output<double>(app, 7, "DEC", "Value"));
}

// The page: "PageEnable" from a BooleanInput, a nested NOT between the nested ports "In" and
// "Out", and a consumer of "Out" in the enclosing application.
constexpr const char* kPage = R"({"version": 3, "block": [
    {"id": 1, "type": 2, "uuid": "00000000-0000-4000-8000-000000000001", "constant": {"Name": "Enable", "Scope": 3}},
    {"id": 2, "type": 0, "uuid": "00000000-0000-4000-8000-000000000002", "constant": {"Enabled": false},
     "input": [{"type": "BOOL", "name": "PageEnable", "output": "Output", "block": 1},
               {"type": "BOOL", "name": "In", "output": "Output", "block": 4}],
     "pageData": {"version": 3, "name": "Inner", "block": [
        {"id": 1, "type": 2, "uuid": "00000000-0000-4000-8000-000000000011", "constant": {"Name": "In", "Scope": 3}},
        {"id": 2, "type": 204, "uuid": "00000000-0000-4000-8000-000000000012",
         "input": [{"type": "BOOL", "name": "Input", "output": "Output", "block": 1}]},
        {"id": 3, "type": 3, "uuid": "00000000-0000-4000-8000-000000000013", "constant": {"Name": "Out"},
         "input": [{"type": "BOOL", "name": "Input", "output": "Output", "block": 2}]}]}},
    {"id": 3, "type": 3, "uuid": "00000000-0000-4000-8000-000000000003",
     "input": [{"type": "BOOL", "name": "Input", "output": "Out", "block": 2}]},
    {"id": 4, "type": 2, "uuid": "00000000-0000-4000-8000-000000000004", "constant": {"Name": "Source", "Scope": 3}}]})";

TEST_F(PageTest, InlinePageBuildsRunsAndDropsItsNestedApplication)
{
    Logic* app = Start(kApp, kPage);
    ASSERT_NE(nullptr, app);
    auto* page = (Logics_InlinePage*)Logic_GetBlock(app, 2)->instance;
    auto* consumer = (Logics_BooleanOutput*)Logic_GetBlock(app, 3)->instance;
    EXPECT_EQ(2, CountLines("GetInput returned False") + CountLines("GetOutput returned False"));
    Logic_Work(app, 1.0, 1);
    EXPECT_EQ(nullptr, page->nested);  // disabled: never built
    EXPECT_EQ(nullptr, consumer->input);

    ASSERT_EQ(0, Receive(Point(kApp, "Enable"), "BOOL(True)"));
    Logic_Work(app, 2.0, 2);  // the input block takes the point over, the page builds
    ASSERT_NE(nullptr, page->nested);
    EXPECT_EQ(0, *Output<uint8_t>(app, 2, "BOOL", "PageError"));
    EXPECT_EQ(nullptr, Point(kApp, "In"));  // nested blocks publish no points
    EXPECT_STREQ("NoName!/Inner", Logic_GetFullName(page->nested));
    Logic_Work(app, 2.1, -1);
    Logic_Work(app, 2.2, -1);
    EXPECT_EQ(1, consumer->value);  // NOT of the source's 0, through both nested ports

    ASSERT_EQ(0, Receive(Point(kApp, "Source"), "BOOL(True)"));
    Logic_Work(app, 2.3, -1);
    Logic_Work(app, 2.4, -1);
    EXPECT_EQ(0, consumer->value);

    ASSERT_EQ(0, Receive(Point(kApp, "Enable"), "BOOL(False)"));
    Logic_Work(app, 3.0, 3);
    EXPECT_EQ(nullptr, page->nested);
    EXPECT_EQ(nullptr, consumer->input);
}

TEST_F(PageTest, APageThatCannotBeBuiltIsReportedOnceAndRetriedLater)
{
    Logic* app = Start(kApp, R"({"version": 3, "block": [
        {"id": 1, "type": 0, "uuid": "00000000-0000-4000-8000-000000000001", "pageData": {"version": 2}},
        {"id": 2, "type": 0, "uuid": "00000000-0000-4000-8000-000000000002"}]})");
    ASSERT_NE(nullptr, app);
    auto* bad = (Logics_InlinePage*)Logic_GetBlock(app, 1)->instance;
    for (int run = 0; run < 70; run++) Logic_Work(app, 10.0 + run * 0.1, -1);
    EXPECT_EQ(1, *Output<uint8_t>(app, 1, "BOOL", "PageError"));
    EXPECT_EQ(1, *Output<uint8_t>(app, 2, "BOOL", "PageError"));
    EXPECT_EQ(1, CountLines("InlinePage #1: its \"pageData\" could not be built"));
    EXPECT_EQ(1, CountLines("InlinePage #2: no \"pageData\""));
    EXPECT_EQ(3u, bad->buildFailures);  // 70 runs, tried at 10 s, 11 s and 13 s; the next waits until 17 s
    EXPECT_EQ(3, CountLines("Failed to read Logics application! Errorcode: -2"));
}

}  // namespace
