// tests/Libs/Varnel/Bootloader/UpdaterFixture.h
// The board firmware updater inside the board record, against an in-memory board whose
// bootloader is worked out from the messages (sim/board/BoardWire.h), and a scripted web server
// for the version list and the images.
#pragma once
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Libs/Args.h"
#include "Libs/File.h"
#include "Libs/Hardware/BoardLinkFixture.h"
#include "Libs/HTTP/HTTPPeers.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/Varnel/Bootloader/VarnelBootloaderClient.h"
#include "TuloCore.h"
#include "support/PointModelFixture.h"

inline std::string ImageText(const bw::Bytes& b) { return std::string(b.begin(), b.end()); }

class UpdaterTest : public BoardLinkFixture<PointModelTest> {
protected:
    std::map<std::string, std::string> site;  // path -> body; missing: 404
    httppeers::ScriptedServer server{[this](const std::string& request, int) {
        if (silent) return httppeers::Reply{"", false};
        const size_t start = request.find(' ') + 1;
        const std::string path = request.substr(start, request.find(' ', start) - start);
        auto it = site.find(path);
        if (it == site.end()) return httppeers::Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
        return httppeers::Reply{"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                std::to_string(it->second.size()) + "\r\n\r\n" + it->second};
    }};
    bw::Bootloader board;
    bool beats = true, answer = true, silent = false;
    int32_t boardTarget = 1;  // the target in the application's heartbeat: 1 no update
    uint64_t nextBeat = 0;
    std::vector<std::pair<uint64_t, bw::Message>> late;
    std::vector<float> progress;        // of every "Program" heard
    std::vector<std::string> updater;   // methods of every updater message heard
    int reboots = 0, devicesWhileOwned = 0;
    VarnelBootloaderClient* c = nullptr;

    void SetUp() override {
        PointModelTest::SetUp();
        Args_Add(VarnelBootloaderClient_ARG_SERVER, ("http://127.0.0.1:" + std::to_string(server.port())).c_str());
        StartBoard();
        c = hw->client;
        ASSERT_NE(nullptr, c);
    }
    void TearDown() override {
        StopBoard();
        for (int i = 0; i < 4; i++) StateMachineWorker_Work(nullptr);
        Args_Dispose();
        PointModelTest::TearDown();
    }
    std::string Base() { return std::string("/devices/") + TuloCore_DEVICE_TYPE_UUID + "/hw1/firmware/VRN-IO/v2/production/stable"; }
    std::string CachePath(uint32_t version) { return "HW/VRN-IO_v2_stable_stable_" + std::to_string(version) + ".qzf"; }

    // Passes over ms of driven time, 10 ms apart, with the board's heartbeats and answers.
    void Pump(uint64_t ms) {
        for (uint64_t t = 0; t <= ms; t += 10) {
            if (Now() >= nextBeat) {
                nextBeat = Now() + 1000;
                if (beats && !board.stopped) {
                    if (board.mode == 2) BoardSend(Heartbeat());
                    BoardSend(board.Heartbeat(boardTarget, "stable"));
                }
            }
            StateMachineWorker_Work(nullptr);
            server.Poll();
            vUzuLink_Work(&link, Now());
            Hardware_Work(hw, Now());
            Hear();
            for (size_t i = 0; i < heard.size();) {
                const bw::Message m = heard[i];
                const bool mine = m.function.text() == "VRN-BTL" || m.method.text() == "Reboot";
                heard.erase(heard.begin() + (long)i);
                if (!mine) {
                    if (m.method.text() == "Device" && VarnelBootloaderClient_OwnsLink(c)) devicesWhileOwned++;
                    continue;
                }
                updater.push_back(m.method.text());
                if (m.method.text() == "Program" && m.body.size() >= 4) {
                    bw::Reader r(m.body);
                    uint32_t bits = 0;
                    r.GetT(bits, 4);
                    float f;
                    memcpy(&f, &bits, 4);
                    progress.push_back(f);
                }
                if (!answer) continue;
                std::vector<bw::Message> now, later;
                bool rebooted = false;
                board.Handle(m, now, later, rebooted);
                reboots += rebooted ? 1 : 0;
                for (auto& a : now) BoardSend(a);
                for (auto& a : later) late.emplace_back(Now() + 700, a);
            }
            for (size_t i = 0; i < late.size();) {
                if (Now() >= late[i].first) {
                    BoardSend(late[i].second);
                    late.erase(late.begin() + (long)i);
                } else i++;
            }
            if (t < ms) SystemClock_Advance(10);
        }
    }
    // Pumps until the updater is in that state, at most ms.
    bool PumpUntil(uint32_t state, uint64_t ms) {
        for (uint64_t t = 0; t < ms; t += 10) {
            if (c->state == state) return true;
            Pump(10);
        }
        return c->state == state;
    }
    static std::string Log() {
        std::string all;
        for (const std::string& l : g_LogLines) all += l + "\n";
        return all;
    }
    static bool Logged(const std::string& text) {
        for (const std::string& l : g_LogLines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    void WriteImage(const std::string& path, const bw::ImageSpec& spec) {
        std::filesystem::create_directories(std::filesystem::path(root_.file(path)).parent_path());
        ASSERT_TRUE(WriteFileText(root_.file(path), ImageText(bw::BuildImage(spec))));
    }
};
