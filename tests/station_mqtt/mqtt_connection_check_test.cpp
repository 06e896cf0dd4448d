// "Test connection" of the settings dialog against a real broker: what it says for each kind of
// mistake a user makes, over plain TCP and TLS.
#include "station/mqtt/mqtt_connection_check.h"

#include "mqtt_test_broker.h"
#include "test_support/free_port.h"
#include "test_support/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vantry::station::mqtt {
namespace {

using namespace std::chrono_literals;

TEST(MqttConnectionCheck, SaysWhatIsWrong)
{
    test::TempFolder folder;
    const test::mqtt::TestCertificates certificates(folder);
    ASSERT_TRUE(certificates.made);
    test::mqtt::TestBroker broker(folder, { .tls = &certificates });
    ASSERT_TRUE(broker.running());
    const int plain = broker.port();
    const int secure = broker.tlsPort();
    // A free port with nothing listening on it, for the row where nobody answers.
    const int closed = test::freePort();

    struct Row {
        const char* what;
        int port;
        const char* user;
        const char* password;
        bool tls;
        std::string caFile;
        // Set only for the rows that name a file here; every other row runs the check with
        // SSL_CERT_FILE unset.
        const char* systemCertificates; // SSL_CERT_FILE while the check runs
        bool connected;
        // A piece of text the result must contain; the empty string of the last row is found at
        // position 0 of any text, so that row checks only that the connection fails and that some
        // text is given.
        const char* says;
    } rows[] = {
        { "right password", plain, test::mqtt::kUser, test::mqtt::kPassword, false, "", nullptr, true,
          "Commands from the broker are taken." },
        { "wrong password", plain, test::mqtt::kUser, "wrong", false, "", nullptr, false, "refused the user name or password" },
        { "no user name", plain, "", "", false, "", nullptr, false, "wants a user name and password" },
        { "nobody listening", closed, test::mqtt::kUser, test::mqtt::kPassword, false, "", nullptr, false,
          "Cannot reach the broker at 127.0.0.1:" },
        { "TLS, the broker's CA", secure, test::mqtt::kUser, test::mqtt::kPassword, true, certificates.caFile, nullptr, true,
          "over TLS as user" },
        { "TLS, the system's certificates", secure, test::mqtt::kUser, test::mqtt::kPassword, true, "",
          certificates.caFile.c_str(), true, "over TLS" },
        { "TLS, another CA", secure, test::mqtt::kUser, test::mqtt::kPassword, true, certificates.otherCaFile, nullptr, false,
          "certificate verify failed" },
        { "TLS, the system's certificates do not know the CA", secure, test::mqtt::kUser, test::mqtt::kPassword, true, "",
          certificates.otherCaFile.c_str(), false, "The TLS connection to the broker" },
        { "TLS, CA file missing", secure, test::mqtt::kUser, test::mqtt::kPassword, true, folder / "missing.pem", nullptr, false,
          "cannot be read" },
        { "plain to the TLS port", secure, test::mqtt::kUser, test::mqtt::kPassword, false, "", nullptr, false, "" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The two rows that leave caFile empty but give a file here make the TLS check use the
        // certificates named by SSL_CERT_FILE: with the broker's CA it connects, with the other CA
        // it fails.
        if (row.systemCertificates)
            ::setenv("SSL_CERT_FILE", row.systemCertificates, 1);
        MqttSettings settings;
        settings.enabled = true;
        settings.host = "127.0.0.1";
        settings.port = row.port;
        settings.user = row.user;
        settings.password = row.password;
        settings.tls = row.tls;
        settings.caFile = row.caFile;
        settings.siteName = "Shop";
        // Each row is bounded by the 5 s limit, which matters for the rows that cannot connect.
        const MqttCheckResult result = checkMqttConnection(settings, 5s);
        ::unsetenv("SSL_CERT_FILE");
        EXPECT_EQ(result.connected, row.connected) << result.text;
        EXPECT_NE(result.text.find(row.says), std::string::npos) << result.text;
        // A failing check still explains itself: no row may end with an empty text.
        EXPECT_FALSE(result.text.empty());
    }

    // Anonymous connections are told apart: the station would refuse their commands.
    test::TempFolder open;
    // A separate broker in its own folder that takes connections with no user name at all.
    test::mqtt::TestBroker anonymous(open, { .anonymous = true });
    ASSERT_TRUE(anonymous.running());
    MqttSettings settings;
    settings.enabled = true;
    settings.host = "127.0.0.1";
    settings.port = anonymous.port();
    MqttCheckResult result = checkMqttConnection(settings, 5s);
    EXPECT_TRUE(result.connected) << result.text;
    // Connected, yet commands are not taken, because allowAnonymousCommands is still false.
    EXPECT_FALSE(result.commandsTaken);
    EXPECT_NE(result.text.find("refused: the connection has no password"), std::string::npos) << result.text;
    // Only the permission changes; the same anonymous connection now reports commands as taken,
    // with a different wording.
    settings.allowAnonymousCommands = true;
    result = checkMqttConnection(settings, 5s);
    EXPECT_TRUE(result.commandsTaken);
    EXPECT_NE(result.text.find("although the connection has no password"), std::string::npos) << result.text;

    // Settings that cannot work are said before any connection.
    settings.topic = "bad/#";
    // The '#' wildcard makes the topic invalid, so the result is not connected even though the
    // broker would accept these settings.
    result = checkMqttConnection(settings, 5s);
    EXPECT_FALSE(result.connected);
    EXPECT_NE(result.text.find("topic is not correct"), std::string::npos) << result.text;
}

} // namespace
} // namespace vantry::station::mqtt
