// templog-export's MQTT side without a broker: the topics, client ids and Home Assistant
// configs it makes from any device name, and the poll period it reads from the data (its
// options: options_test).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "export.h"

namespace {

using json = nlohmann::json;

// A line that does not parse is recorded as a failure with its text, and the reading is still
// returned as parse_line left it. EXPECT is needed here because gtest's ASSERT macros return
// without a value, which only compiles in a void function.
tx::reading reading_of(const char *line) {
    tx::reading r;
    EXPECT_EQ(tx::parse_line(line, r), tx::line_kind::data) << line;
    return r;
}

// Wraps the bytes in quotes so that the JSON reader can judge them as one string. A quote or
// backslash in the name would end that string or begin an escape, so each is swapped for '_'
// first; both are plain ASCII and never part of a longer UTF-8 sequence, so the swap cannot change
// the verdict.
bool valid_utf8_without_controls(const std::string &s) {
    std::string quoted = "\"";
    for (char c : s) quoted += (c == '"' || c == '\\') ? '_' : c;
    if (!json::accept(quoted + "\"")) return false;  // the JSON reader checks the UTF-8
    // The JSON reader refuses raw bytes below 0x20 but accepts 0x7f, so DEL is caught only here.
    // The bytes are read as unsigned: as signed char, every byte of a non-ASCII letter would be
    // negative and count as below 0x20.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

TEST(MqttFormats, StatePayload) {
    tx::reading r = reading_of("1797731978\t21.5085\t-300.0000");
    // The second argument picks the column: 0 gives 21.5085, and 1 gives the -300.0000, which goes
    // out as null while the time stays.
    EXPECT_EQ(tx::mqtt_state_payload(r, 0), "{\"time\":1797731978,\"temperature\":21.5085}");
    EXPECT_EQ(tx::mqtt_state_payload(r, 1), "{\"time\":1797731978,\"temperature\":null}");
}

// A value reads back as the very double of the log's text: the four decimals survive, trailing
// zeros may go (21.5000 is written 21.5).
TEST(MqttFormats, StatePayloadKeepsTheFourDecimals) {
    for (const char *v : {"21.5085", "-0.0001", "99.9999", "-40.1230", "0.1000", "-999999.9999"}) {
        tx::reading r = reading_of(("1797731978\t" + std::string(v) + "\t-300.0000").c_str());
        // Parsing without exceptions turns bad text into a discarded value, for which contains()
        // is false, so the ASSERT below stops the test and shows the value.
        json p = json::parse(tx::mqtt_state_payload(r, 0), nullptr, false);
        ASSERT_TRUE(p.contains("temperature") && p["temperature"].is_number()) << v << ": " << p;
        // Exact equality is meant, not a tolerance: the payload has to read back as the same
        // double that std::stod makes of the log's text.
        EXPECT_EQ(p["temperature"].get<double>(), std::stod(v)) << v << ": " << p;
    }
    EXPECT_EQ(tx::mqtt_state_payload(reading_of("1797731978\t21.5000\t-300.0000"), 0),
              "{\"time\":1797731978,\"temperature\":21.5}");
}

// The last guard of every payload: a byte that is not UTF-8, should one slip through, is
// written as U+FFFD instead of throwing.
TEST(MqttFormats, JsonTextNeverThrowsOnBytesThatAreNotUtf8) {
    std::string out;
    // Two separate faults: 0xff can never occur in UTF-8, and 0xc3 opens a two-byte sequence that
    // the end of the text cuts off. Each gets its own U+FFFD (the bytes ef bf bd), so two are
    // expected.
    EXPECT_NO_THROW(out = tx::json_text(nlohmann::ordered_json("bad\xff\xc3")));
    EXPECT_EQ(out, "\"bad\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(MqttFormats, TopicsOfOneDeviceOnOneHost) {
    EXPECT_EQ(tx::mqtt_base_topic("templog", "labpc", "ttyUSB0"), "templog/labpc/ttyUSB0");
    // A slash in the prefix stays and makes further levels: "lab/a" gives two. Dots, dashes and
    // non-ASCII letters pass unchanged.
    EXPECT_EQ(tx::mqtt_base_topic("lab/a", "pc-1.lan", "K\u00fchlschrank"),
              "lab/a/pc-1.lan/K\u00fchlschrank");
}

// Device names a file name can bring: each becomes one safe topic level, and no two names
// share one.
const char *const odd_names[] = {
    "a+b",
    "a#b",
    "a/b",
    "a_b",
    "tab\there",
    "new\nline",
    "esc\x1b[31m",
    "\xff\xfe",
    "\xc3",
    "over\xc0\xaflong",
    "sur\xed\xa0\x80rogate",
    "del\x7f",
    "c1\xc2\x85",
    "quote\"back\\",
};

TEST(MqttFormats, AnyDeviceNameMakesOneSafeDistinctTopicLevel) {
    std::set<std::string> parts;
    for (const char *name : odd_names) {
        std::string p = tx::topic_part(name);
        SCOPED_TRACE(testing::PrintToString(std::string(name)));
        EXPECT_EQ(p.find_first_of("+#/"), std::string::npos) << p;
        EXPECT_TRUE(valid_utf8_without_controls(p)) << p;
        EXPECT_FALSE(p.empty());
        parts.insert(p);
    }
    // The set drops duplicates, so the sizes agree only when every name got its own level. "a+b",
    // "a#b" and "a/b" would all turn into "a_b" by plain replacement, and "a_b" is in the list
    // itself.
    EXPECT_EQ(parts.size(), std::size(odd_names));
    // A name that needs nothing stays as it is.
    for (const char *plain : {"ttyUSB0", "freezer", "K\u00fchlschrank", "a_b", "a b"})
        EXPECT_EQ(tx::topic_part(plain), plain);
    // A changed name carries something after a dash that keeps it apart from the real "a_b"; the
    // test leaves open what that is.
    EXPECT_EQ(tx::topic_part("a+b").substr(0, 4), "a_b-");
}

TEST(MqttFormats, ClientIdsAreShortPlainAndDistinct) {
    // An empty id means that the exact text is not pinned; the length, the alphabet and the
    // distinctness are still checked.
    struct id_case {
        std::string prefix, host, device, id;
    };
    // With "y" appended, the two long names differ only after 200 characters, so an id merely cut
    // to 64 would be the same for both and fail the count at the end.
    const std::string long_name(200, 'x');
    const id_case cases[] = {
        {"templog", "labpc", "ttyUSB0", "templog-export-templog-labpc-ttyUSB0"},
        {"labA", "labpc", "ttyUSB0", "templog-export-labA-labpc-ttyUSB0"},
        {"labB", "labpc", "ttyUSB0", "templog-export-labB-labpc-ttyUSB0"},
        {"templog", "otherpc", "ttyUSB0", "templog-export-templog-otherpc-ttyUSB0"},
        {"templog", "labpc", long_name, ""},
        {"templog", "labpc", long_name + "y", ""},
        {"lab/a", "labpc", "ttyUSB0", ""},
        {"lab_a", "labpc", "ttyUSB0", "templog-export-lab_a-labpc-ttyUSB0"},
        {"templog", "labpc", "tab\tnew\nline\xff", ""},
    };
    std::set<std::string> ids;
    for (const auto &c : cases) {
        std::string id = tx::mqtt_client_id(c.prefix, c.host, c.device);
        SCOPED_TRACE(id);
        if (!c.id.empty()) {
            EXPECT_EQ(id, c.id);
        }
        EXPECT_LE(id.size(), 64u);
        EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789-_"),
                  std::string::npos);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), std::size(cases));
}

TEST(MqttFormats, HomeAssistantConfig) {
    // An empty last field leaves support_url out of the origin; the next entity sets it and
    // expects it there.
    tx::ha_entity e{"templog", "labpc", "ttyUSB0", 0, 15, "0.1.0", ""};
    EXPECT_EQ(tx::ha_config_topic(e), "homeassistant/sensor/templog_labpc_ttyUSB0_sensor0/config");
    // The whole text is compared, so the order of the keys counts too. Home Assistant recognises
    // an entity by its unique_id, so changing how that is built makes existing sensors appear as
    // new ones. Only default_entity_id is lower-cased: ttyUSB0 becomes ttyusb0 there.
    EXPECT_EQ(tx::ha_config_payload(e),
              "{\"name\":\"Sensor 0\",\"unique_id\":\"templog_labpc_ttyUSB0_sensor0\","
              "\"default_entity_id\":\"sensor.templog_labpc_ttyusb0_sensor0\","
              "\"device_class\":\"temperature\","
              "\"unit_of_measurement\":\"\u00b0C\",\"state_class\":\"measurement\","
              "\"suggested_display_precision\":1,"
              "\"state_topic\":\"templog/labpc/ttyUSB0/sensor0\",\"qos\":1,"
              "\"value_template\":\"{{ value_json.temperature }}\","
              "\"json_attributes_topic\":\"templog/labpc/ttyUSB0/sensor0\","
              "\"json_attributes_template\":\"{{ {\\\"time\\\": value_json.time | "
              "timestamp_custom('%Y-%m-%dT%H:%M:%SZ', false)} | tojson }}\","
              "\"availability_topic\":\"templog/labpc/ttyUSB0/availability\","
              "\"expire_after\":15,"
              "\"device\":{\"identifiers\":[\"templog_labpc_ttyUSB0\"],"
              "\"name\":\"templog ttyUSB0 on labpc\",\"manufacturer\":\"templog\","
              "\"model\":\"templog temperature logger\",\"sw_version\":\"0.1.0\"},"
              "\"origin\":{\"name\":\"templog-export\",\"sw_version\":\"0.1.0\"}}");
    // A friendly name is the user's own: no host in it. No period known yet: no expiry.
    tx::ha_entity f{"templog", "labpc", "freezer", 1, 0, "0.1.0", "https://example.org/help"};
    auto v = json::parse(tx::ha_config_payload(f));
    EXPECT_EQ(v["device"]["name"], "templog freezer");
    EXPECT_EQ(v["name"], "Sensor 1");
    EXPECT_FALSE(v.contains("expire_after"));
    EXPECT_EQ(v["origin"]["support_url"], "https://example.org/help");
    EXPECT_FALSE(v["device"].contains("configuration_url"));
    // A named sensor, a page to link to, another discovery prefix.
    f.name = "Freezer \"top\"";
    f.configuration_url = "https://lab.example/templog/";
    f.ha_prefix = "ha2";
    EXPECT_EQ(tx::ha_config_topic(f), "ha2/sensor/templog_labpc_freezer_sensor1/config");
    v = json::parse(tx::ha_config_payload(f));
    EXPECT_EQ(v["name"], "Freezer \"top\"");
    EXPECT_EQ(v["device"]["configuration_url"], "https://lab.example/templog/");
    // Neither the display name nor the discovery prefix enters the unique_id, so renaming a sensor
    // keeps its identity.
    EXPECT_EQ(v["unique_id"], "templog_labpc_freezer_sensor1");
    // Entity ids in Home Assistant's own alphabet, whatever the host is called.
    tx::ha_entity g{"lab-A", "Freezer-PC.lan", "ttyACM0", 0, 0, "0.1.0", ""};
    v = json::parse(tx::ha_config_payload(g));
    for (const char *key : {"default_entity_id"}) {
        std::string id = v[key];
        if (std::string(key) == "default_entity_id") {
            // This must stop the test on failure, since substr(7) below throws when the id is
            // shorter than the prefix it skips.
            ASSERT_EQ(id.substr(0, 7), "sensor.");
            id = id.substr(7);
        }
        EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos)
            << key << ": " << id;
    }
}

TEST(MqttFormats, ConfigurationUrlFromThePublicUrlOrAReachableListenAddress) {
    // The public URL wins when given. Otherwise loopback addresses, the IPv4-mapped one included,
    // are passed over, and so are the wildcards, which name no address another machine could open.
    // tls comes last with a default so that rows can leave it out.
    struct {
        std::string public_url;
        std::vector<std::string> listen;
        std::string expected;
        bool tls = false;
    } cases[] = {
        {"", {}, ""},
        {"", {"127.0.0.1:19720"}, ""},
        {"", {"127.1.2.3:19720", "[::1]:19720"}, ""},
        {"", {"0.0.0.0:19720", "[::]:19720"}, ""},
        {"", {"[::ffff:127.0.0.1]:19720"}, ""},
        {"", {"127.0.0.1:19720", "192.168.1.10:19720"}, "http://192.168.1.10:19720/"},
        {"", {"[fd00::10]:19720"}, "http://[fd00::10]:19720/"},
        {"", {"192.168.1.10:19720"}, "https://192.168.1.10:19720/", true},  // --web-config TLS
        {"https://lab.example/templog/", {"192.168.1.10:19720"}, "https://lab.example/templog/"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tx::ha_configuration_url(c.public_url, c.listen, c.tls), c.expected)
            << testing::PrintToString(c.listen);
}

TEST(MqttFormats, HomeAssistantConfigOfAnyNameIsValidAndDistinct) {
    std::set<std::string> topics, ids;
    for (const char *name : odd_names) {
        SCOPED_TRACE(testing::PrintToString(std::string(name)));
        tx::ha_entity e{"templog", "lab\tpc", name, 0, 15, "0.1.0", ""};
        std::string topic = tx::ha_config_topic(e);
        EXPECT_EQ(topic.substr(0, 21), "homeassistant/sensor/");
        // The first 21 characters are "homeassistant/sensor/" and the last 7 "/config". The first
        // character outside the alphabet must therefore be the slash of "/config", which proves
        // that everything between is a single plain level.
        EXPECT_EQ(topic.substr(21).find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLM"
                                                     "NOPQRSTUVWXYZ0123456789_-"),
                  topic.size() - 21 - 7)
            << topic;  // up to "/config"
        auto v = json::parse(tx::ha_config_payload(e), nullptr, false);
        ASSERT_FALSE(v.is_discarded()) << tx::ha_config_payload(e);
        // The config has to name the same topic that mqtt_base_topic gives for these odd names, or
        // Home Assistant would listen where no readings arrive.
        EXPECT_EQ(v["state_topic"], tx::mqtt_base_topic("templog", "lab\tpc", name) + "/sensor0");
        topics.insert(topic);
        ids.insert(v["unique_id"].get<std::string>());
    }
    EXPECT_EQ(topics.size(), std::size(odd_names));
    EXPECT_EQ(ids.size(), std::size(odd_names));
}

TEST(MqttFormats, PollPeriodFromTheData) {
    // A marker inside the lists of times, not a time itself; no case uses this value as a reading.
    constexpr int64_t new_run = INT64_MIN;
    struct period_case {
        const char *name;
        std::vector<int64_t> times;
        int64_t period;
    };
    // The usual interval is expected, not the mean: the gap case has intervals 5, 5, 490, 5, 5,
    // whose mean is 102, yet the answer is 5. In the burst, two steps of 4000 lose to five of 10.
    // A period of 0 means that none is known, as with one line or with equal times.
    const period_case cases[] = {
        {"one line", {100}, 0},
        {"two lines", {100, 105}, 5},
        {"steady", {100, 105, 110, 115, 120}, 5},
        {"a gap among steady lines", {0, 5, 10, 500, 505, 510}, 5},
        {"rounding of whole seconds", {0, 1, 3, 4, 5, 7, 8}, 1},
        {"same second twice", {10, 10, 10}, 0},
        {"a back-filled burst, then steady", {0, 4000, 8000, 8010, 8020, 8030, 8040, 8050}, 10},
        // new_run: a new run; its intervals alone count, the readings are all counted.
        {"a new run starts afresh", {0, 60, 120, 180, 240, new_run, 1000, 1005, 1010}, 5},
        {"a new run, one line so far", {0, 60, 120, new_run, 1000}, 0},
    };
    for (const auto &c : cases) {
        tx::period_estimate p;
        size_t lines = 0;
        for (int64_t t : c.times) {
            if (t == new_run) {
                p.reset();
                continue;
            }
            p.add(t);
            ++lines;
        }
        EXPECT_EQ(p.seconds(), c.period) << c.name;
        // reset() forgets the intervals but not the count: "a new run starts afresh" has five
        // readings before the marker and three after, so 8 is expected.
        EXPECT_EQ(p.readings, lines) << c.name;
    }
}

}  // namespace
