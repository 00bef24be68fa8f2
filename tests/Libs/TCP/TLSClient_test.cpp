#include "Libs/TCP/TLSClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "Libs/TCP/Socket.h"
#include "support/Network.h"
#include "support/TestSupport.h"

namespace {

bool Shell(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A test CA, a second unrelated CA, and a server certificate for "localhost" signed by the first,
// made fresh in the test's folder; then openssl's test server on a free loopback port.
class TLSClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempRoot();
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        ok_ = Shell("openssl req -x509 " + ec + " -keyout ca.key -out ca.crt -subj /CN=TuloTestCA -days 2") &&
              Shell("openssl req -x509 " + ec + " -keyout other.key -out other.crt -subj /CN=OtherCA -days 2") &&
              Shell("openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=localhost") &&
              WriteFileText(dir_->file("san.ext"), "subjectAltName=DNS:localhost\n") &&
              Shell("openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt "
                  "-days 2 -extfile san.ext");
        // A bundle in which one entry does not parse is still taken.
        // It stands where the platform keeps its bundle, under the test's root.
        ok_ = ok_ && Shell("mkdir -p " + dir_->file("etc/ssl/certs")) &&
              WriteFileText(dir_->file("etc/ssl/certs/ca-certificates.crt"), ReadFileText(dir_->file("ca.crt")) +
                                                                "-----BEGIN CERTIFICATE-----\nAAAA\n"
                                                                "-----END CERTIFICATE-----\n");
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(ok_) << "openssl could not make the test certificates";
        port_ = FreeLoopbackPort(SOCK_STREAM);
        ASSERT_TRUE(server_.Start({"openssl", "s_server", "-quiet", "-accept", std::to_string(port_), "-cert",
                                   dir_->file("server.crt"), "-key", dir_->file("server.key"), "-www"},
                                  dir_->file("s_server.log")));
        ASSERT_TRUE(WaitForTcpPort(port_, 5000));
    }

    // Drives a write of the whole text through the handshake: its result once it is not 0.
    static int WriteAll(TLSClient* c, const std::string& text)
    {
        int r = 0;
        for (int i = 0; i < 500 && r == 0; i++) {
            r = TLSClient_Write(c, reinterpret_cast<const uint8_t*>(text.data()), int(text.size()));
            if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return r;
    }
    // Reads until the peer ends the connection; the final negative result.
    static int ReadToEnd(TLSClient* c, std::string* got)
    {
        uint8_t buf[512];
        for (int i = 0; i < 1000; i++) {
            int r = TLSClient_Read(c, buf, sizeof buf);
            if (r < 0) return r;
            if (r > 0) got->append(reinterpret_cast<char*>(buf), size_t(r));
            else std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 0;
    }

    static TempRoot* dir_;
    static bool ok_;
    uint16_t port_ = 0;
    ChildProcess server_;
};
TempRoot* TLSClientTest::dir_ = nullptr;
bool TLSClientTest::ok_ = false;

TEST_F(TLSClientTest, TrustedServerAnswersAndItsCloseEndsTheConnection)
{
    TLSClient* c = nullptr;
    ASSERT_EQ(0, TLSClient_InitializePtr("localhost", port_, &c));
    TLSClient_SetCABundle(c, TLSClient_DEFAULT_CA_BUNDLE);
    ASSERT_EQ(0, TLSClient_Connect(c));
    EXPECT_EQ(0, TLSClient_Connect(c));  // ready: nothing more to do
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    EXPECT_EQ(int(request.size()), WriteAll(c, request));
    std::string got;
    int end = ReadToEnd(c, &got);
    EXPECT_NE(std::string::npos, got.find("HTTP/1.0 200 ok")) << got;
    // The server closes after its page: that is an end, not "no data yet".
    EXPECT_TRUE(end == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || end == MBEDTLS_ERR_SSL_CONN_EOF) << end;
    EXPECT_EQ(1, TLSClient_Disconnect(c));
    EXPECT_EQ(TLSClient_State_Disconnected, c->state);

    // Reconnecting the same client reuses its configuration and context.
    ASSERT_EQ(0, TLSClient_Connect(c));
    EXPECT_EQ(int(request.size()), WriteAll(c, request));
    got.clear();
    ReadToEnd(c, &got);
    EXPECT_NE(std::string::npos, got.find("HTTP/1.0 200 ok"));
    TLSClient_DisposePtr(&c);
    EXPECT_EQ(nullptr, c);
}

TEST_F(TLSClientTest, VerificationFailuresSurfaceAsErrors)
{
    struct Case { const char* what; const char* host; const char* bundle; };
    const Case cases[] = {
        {"host name not in the certificate", "127.0.0.1", "ca.crt"},
        {"unknown CA", "localhost", "other.crt"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TLSClient c;
        ASSERT_EQ(0, TLSClient_Initialize(&c, k.host, port_));
        TLSClient_SetCABundle(&c, k.bundle);
        ASSERT_EQ(0, TLSClient_Connect(&c));
        EXPECT_EQ(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED, WriteAll(&c, "GET / HTTP/1.0\r\n\r\n"));
        TLSClient_Dispose(&c);
    }
}

TEST_F(TLSClientTest, SetUpFailuresAreFailedConnects)
{
    TLSClient c;
    ASSERT_EQ(0, TLSClient_Initialize(&c, "localhost", port_));
    EXPECT_EQ(3, TLSClient_Connect(&c));  // no bundle set
    EXPECT_EQ(TLSClient_State_Error, c.state);
    TLSClient_SetCABundle(&c, "absent.crt");
    EXPECT_EQ(3, TLSClient_Connect(&c));
    TLSClient_Dispose(&c);

    // Nobody listens: the connect fails, or its first write does; it is never "pending" for ever.
    TLSClient r;
    ASSERT_EQ(0, TLSClient_Initialize(&r, "localhost", FreeLoopbackPort(SOCK_STREAM)));
    TLSClient_SetCABundle(&r, "ca.crt");
    int result = TLSClient_Connect(&r);
    if (result == 0) EXPECT_LT(WriteAll(&r, "x"), 0);
    else EXPECT_EQ(3, result);
    TLSClient_Dispose(&r);
}

}  // namespace
