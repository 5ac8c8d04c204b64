/*
 * Checks the connection presets, the environment-driven settings behind them, root certificate
 * bundle loading, and that secrets stay out of captured log text. Each test sets or clears
 * environment variables through ScopedEnv objects scoped to the test, so presets and settings
 * built in that scope see those values. Presets are built again from the settings on each call,
 * and several tests rely on this by changing a variable between calls. The TLS tests write bundles
 * into a TempDir, point SSL_CERT_FILE at them, and check both the PEM text reader and the loader
 * into an OpenSSL X509_STORE.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/x509.h>

#include "quorvane/auth/creds.hpp"
#include "quorvane/base/config.hpp"
#include "quorvane/base/settings.hpp"
#include "quorvane/base/tls_roots.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

using quorvane::DirectConfig;
using quorvane::HostPort;
using quorvane::testing::ScopedEnv;
using quorvane::testing::TempDir;

namespace {

// Two distinct PEM certificates used only as bundle content: the TLS tests count how many blocks
// load and search the loaded text for them, never reading their fields.
constexpr const char* kTestRoot1 = R"(-----BEGIN CERTIFICATE-----
MIIBkjCCATegAwIBAgIUBRDSGQqsgD5R3E+k6tqeFj5MtbkwCgYIKoZIzj0EAwIw
HTEbMBkGA1UEAwwScXVvcnZhbmUgdGVzdCByb290MCAXDTI2MTIxNDEwMDg1OFoY
DzIxMjYxMTIwMTAwODU4WjAdMRswGQYDVQQDDBJxdW9ydmFuZSB0ZXN0IHJvb3Qw
WTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAARgDPpFttEk5Eu5N8WZ/oeJahaIu7Hg
9rIthXmNLRQpNQo6XbSGZVINJKCaBtV6K6Ghm1AQjGp6vVXnjHdd4/bHo1MwUTAd
BgNVHQ4EFgQU6IQLIgR0rqAJPQkZHrB+E7vGLCswHwYDVR0jBBgwFoAU6IQLIgR0
rqAJPQkZHrB+E7vGLCswDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNJADBG
AiEAkoExwKWmTMBThQra93VCF3/yFmyAN30j7G3U7/nL7tICIQCTj3LgRiIKT8te
wMaTEDmV09romm9UxvgQFRlDaInyLg==
-----END CERTIFICATE-----
)";

constexpr const char* kTestRoot2 = R"(-----BEGIN CERTIFICATE-----
MIIBlDCCATugAwIBAgIUSpThLwccl/hxxcWUV/euJyzijy4wCgYIKoZIzj0EAwIw
HzEdMBsGA1UEAwwUcXVvcnZhbmUgdGVzdCByb290IDIwIBcNMjYxMjE0MTAwODU4
WhgPMjEyNjExMjAxMDA4NThaMB8xHTAbBgNVBAMMFHF1b3J2YW5lIHRlc3Qgcm9v
dCAyMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEHlFObkGOLsnHK/4bWe0u37IM
d6EtNb+60jdnc4l3R3gn9s14Dmau32Ztl1Egf9MbP68aImhJVcJPDVBEt6oBt6NT
MFEwHQYDVR0OBBYEFMDDh1j2y6PpwGvF1GV1Bv026t+OMB8GA1UdIwQYMBaAFMDD
h1j2y6PpwGvF1GV1Bv026t+OMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwID
RwAwRAIgR83m/lc1v/MUbmUxdGqkn2t2XqG40QaMteK1F8INukUCIGdoKwH4HL/e
XOUpgDEQhKZuaLK15gTG/6xm9olixZuh
-----END CERTIFICATE-----
)";

// The deployment settings pinned to known values for a test.
struct PinnedHosts {
    // Each member holds its variable for as long as the PinnedHosts lives, so a preset built in
    // that scope takes its hosts from these values rather than from build defaults.
    ScopedEnv kplx{"QUORVANE_KPLX_HOST", "kplx.test"};
    ScopedEnv a{"QUORVANE_WQTR_HOST_A", "a.test"};
    ScopedEnv b{"QUORVANE_WQTR_HOST_B", "b.test"};
};

}  // namespace

TEST(DirectConfig, Presets) {
    // Hosts must be pinned before the presets are made, since the presets read them when built.
    const PinnedHosts hosts;
    const DirectConfig p = DirectConfig::production();
    const DirectConfig d = DirectConfig::dev();

    EXPECT_EQ(p.kplx_host, "kplx.test");
    // Production pairs each of the two hosts with ports 20000 and 20001, host A first; dev below
    // uses host A alone on the same two ports.
    EXPECT_EQ(p.wqtr_hosts,
              (std::vector<HostPort>{
                  {"a.test", 20000}, {"a.test", 20001}, {"b.test", 20000}, {"b.test", 20001}}));
    EXPECT_EQ(d.wqtr_hosts, (std::vector<HostPort>{{"a.test", 20000}, {"a.test", 20001}}));

    // A pointer to member lets one loop check every numeric field in both presets; the field name
    // is streamed so a failure says which row broke.
    struct Row {
        const char* field;
        uint64_t production, dev;
        uint64_t DirectConfig::*member;
    };
    const Row rows[] = {
        {"reserved_1", 10000, 5000, &DirectConfig::reserved_1},
        {"reserved_2", 1000000, 100000, &DirectConfig::reserved_2},
        {"wqtr_ring_size", 131072, 65536, &DirectConfig::wqtr_ring_size},
        {"reserved_3", 100, 100, &DirectConfig::reserved_3},
        {"reserved_4", 2000, 2000, &DirectConfig::reserved_4},
        {"kplx_concurrent_requests", 0, 1, &DirectConfig::kplx_concurrent_requests},
        {"kplx_max_message_size", 4194304, 4194304, &DirectConfig::kplx_max_message_size},
        {"kplx_keepalive_interval_secs", 30, 30, &DirectConfig::kplx_keepalive_interval_secs},
        {"kplx_keepalive_timeout_secs", 10, 10, &DirectConfig::kplx_keepalive_timeout_secs},
        {"reserved_5", 1000, 500, &DirectConfig::reserved_5},
        {"reserved_6", 130000, 130000, &DirectConfig::reserved_6},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(p.*r.member, r.production) << r.field;
        EXPECT_EQ(d.*r.member, r.dev) << r.field;
    }
    for (const DirectConfig* c : {&p, &d}) {
        EXPECT_FALSE(c->reserved_0.has_value());
        EXPECT_EQ(c->kplx_port, 443);
        EXPECT_TRUE(c->kplx_tls);
        EXPECT_EQ(c->kplx_uri(), "https://kplx.test:443");
    }
}

TEST(DirectConfig, UriSchemeAndPort) {
    DirectConfig c = DirectConfig::dev();
    c.kplx_host = "127.0.0.9";
    c.kplx_port = 8443;
    // The URI takes its scheme from kplx_tls and always writes the port, even 443 with https or 80
    // with http.
    EXPECT_EQ(c.kplx_uri(), "https://127.0.0.9:8443");
    c.kplx_tls = false;
    c.kplx_port = 80;
    EXPECT_EQ(c.kplx_uri(), "http://127.0.0.9:80");
}

TEST(DirectConfig, CopiesAreIndependent) {
    const DirectConfig preset = DirectConfig::production();
    // Copying must duplicate the host list and strings: editing, shrinking and appending to the
    // copy below leaves the preset with four hosts and its original values.
    DirectConfig copy = preset;
    EXPECT_EQ(copy, preset);
    copy.wqtr_hosts[0].host = "changed";
    copy.wqtr_hosts.pop_back();
    copy.kplx_host += "x";
    EXPECT_EQ(preset.wqtr_hosts.size(), 4u);
    EXPECT_NE(preset.wqtr_hosts[0].host, "changed");
    // Also shows that production() built again under the same environment equals the earlier
    // preset.
    EXPECT_EQ(preset, DirectConfig::production());
}

TEST(Settings, EnvironmentOverridesBuildDefaults) {
    namespace settings = quorvane::settings;
    const char* names[] = {"QUORVANE_LOGIN_URL", "QUORVANE_TERMINAL_KEY", "QUORVANE_KPLX_HOST",
                           "QUORVANE_WQTR_HOST_A", "QUORVANE_WQTR_HOST_B"};
    settings::Settings defaults;
    {
        // All five variables are cleared so load() returns the build defaults, which the later
        // blocks compare against.
        const ScopedEnv e0(names[0], std::nullopt), e1(names[1], std::nullopt),
            e2(names[2], std::nullopt), e3(names[3], std::nullopt), e4(names[4], std::nullopt);
        defaults = settings::load();
    }
    // The host defaults are not empty, so the empty-value check below is not met trivially.
    EXPECT_FALSE(defaults.kplx_host.empty());
    EXPECT_FALSE(defaults.wqtr_host_a.empty());
    {
        // An empty value counts as unset.
        const ScopedEnv e0(names[0], ""), e2(names[2], "");
        EXPECT_EQ(settings::login_url(), defaults.login_url);
        EXPECT_EQ(settings::kplx_host(), defaults.kplx_host);
    }
    const ScopedEnv e0(names[0], "https://127.0.0.5:8443/identity/terminal/auth_user"),
        e1(names[1], "00000000-1111-2222-3333-444444444444"), e2(names[2], "kplx.local"),
        e3(names[3], "a.local"), e4(names[4], "b.local");
    const settings::Settings s = settings::load();
    EXPECT_EQ(s.login_url, "https://127.0.0.5:8443/identity/terminal/auth_user");
    EXPECT_EQ(s.terminal_key.reveal(), "00000000-1111-2222-3333-444444444444");
    EXPECT_EQ(s.kplx_host, "kplx.local");
    EXPECT_EQ(s.wqtr_host_a, "a.local");
    EXPECT_EQ(s.wqtr_host_b, "b.local");
    // Presets read the settings when they are made.
    EXPECT_EQ(DirectConfig::production().wqtr_hosts.back(), (HostPort{"b.local", 20001}));
    // Set after the earlier overrides in the same scope, this value replaces kplx.local for the
    // preset built next, so presets do not keep a host read earlier.
    const ScopedEnv moved(names[2], "kplx.moved");
    EXPECT_EQ(DirectConfig::dev().kplx_uri(), "https://kplx.moved:443");
}

TEST(TlsRoots, BundleFromSslCertFile) {
    const TempDir dir;
    // The bundle mixes a comment line, loose text between certificates and kTestRoot1 twice; only
    // the three PEM blocks count, so text outside them must be skipped.
    const std::string bundle =
        dir.write("roots.pem", std::string("# test roots\n") + kTestRoot1 + "junk between\n" +
                                   kTestRoot2 + kTestRoot1);
    const ScopedEnv env("SSL_CERT_FILE", bundle);
    // With SSL_CERT_FILE set, the bundle path is that value unchanged.
    EXPECT_EQ(quorvane::tls::root_bundle_path(), bundle);
    auto pem = quorvane::tls::root_certificates_pem();
    ASSERT_TRUE(pem.ok()) << pem.error().to_string();
    EXPECT_NE(pem->find(kTestRoot2), std::string::npos);

    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  X509_STORE_free);
    // The count is per PEM block read: kTestRoot1, kTestRoot2 and kTestRoot1 again give 3.
    auto added = quorvane::tls::add_root_certificates(store.get());
    ASSERT_TRUE(added.ok()) << added.error().to_string();
    EXPECT_EQ(*added, 3u);  // the repeated certificate is accepted, not an error
}

TEST(TlsRoots, UnusableBundlesFail) {
    const TempDir dir;
    const std::string empty = dir.write("empty.pem", "");
    const std::string text = dir.write("text.pem", "# no certificates here\n");
    // An opening marker with no end and no base64 counts as malformed, unlike text with no marker
    // at all, which counts as no certificate found.
    const std::string junk = dir.write("junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
    // A damaged certificate after a good one fails the whole bundle.
    const std::string damaged = dir.write(
        "damaged.pem",
        std::string(kTestRoot1) + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    // Never written, so reading it fails with the operating system's not-found error.
    const std::string missing = (dir.path() / "missing.pem").string();
    const std::pair<std::string, std::string> cases[] = {
        {empty, "no certificate found in root bundle " + empty},
        {text, "no certificate found in root bundle " + text},
        {junk, "malformed certificate in root bundle " + junk},
        {damaged, "malformed certificate in root bundle " + damaged},
        {missing,
         "cannot read root bundle " + missing + ": No such file or directory (os error 2)"},
    };
    for (const auto& [path, want] : cases) {
        const ScopedEnv env("SSL_CERT_FILE", path);
        auto pem = quorvane::tls::root_certificates_pem();
        ASSERT_FALSE(pem.ok()) << path;
        EXPECT_EQ(pem.error().kind(), quorvane::ErrorKind::Tls);
        // Each expected text is compared as a prefix of the message, at the expected text's own
        // length, so detail after it is allowed.
        EXPECT_EQ(pem.error().message().substr(0, want.size()), want);
        std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                      X509_STORE_free);
        // The store loader fails on the same files, so for these bundles neither entry point
        // accepts what the other rejects.
        EXPECT_FALSE(quorvane::tls::add_root_certificates(store.get()).ok());
    }
}

TEST(TlsRoots, DefaultsToOpenSslBundle) {
    // With SSL_CERT_FILE cleared, the path falls back to OpenSSL's compiled default certificate
    // file.
    const ScopedEnv env("SSL_CERT_FILE", std::nullopt);
    EXPECT_EQ(quorvane::tls::root_bundle_path(), X509_get_default_cert_file());
    // Hosts without that file skip the load check instead of failing it.
    if (!std::filesystem::exists(X509_get_default_cert_file())) GTEST_SKIP() << "no system bundle";
    EXPECT_TRUE(quorvane::tls::root_certificates_pem().ok());
}

TEST(Secrets, NeverLogged) {
    const std::string password = "hunter2-Pa55w0rd";
    const std::string key = "9f0c2a4e-7b1d-4c3e-8a5f-0d6e2b9c1a7f";
    const ScopedEnv env_key("QUORVANE_TERMINAL_KEY", key);
    const ScopedEnv env_host("QUORVANE_KPLX_HOST", "kplx.logged");
    const TempDir dir;
    // The password is padded with spaces in the file, so the value read matches only after
    // trimming.
    const std::string path = dir.write("creds.txt", "Me@X.org\n  " + password + "  \n");

    // The capture spans loading settings, building a preset and reading credentials, the three
    // steps that handle the key or password.
    quorvane::testing::LogCapture capture;
    const auto s = quorvane::settings::load();
    const DirectConfig config = DirectConfig::production();
    auto creds = quorvane::Credentials::from_file(path);
    ASSERT_TRUE(creds.ok());
    // Confirms the secrets were actually read, so their absence from the log below means
    // something.
    ASSERT_EQ(creds->password(), password);
    ASSERT_EQ(s.terminal_key.reveal(), key);

    const std::string logged = capture.text();
    // The variable name, host and file name do appear, showing that the capture saw logging from
    // these steps.
    EXPECT_NE(logged.find("QUORVANE_TERMINAL_KEY"), std::string::npos) << logged;
    EXPECT_NE(logged.find("kplx.logged"), std::string::npos) << logged;
    EXPECT_NE(logged.find("creds.txt"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(key), std::string::npos) << logged;
    // Even the key's first eight characters are absent, so no truncated prefix of it is logged.
    EXPECT_EQ(logged.find(key.substr(0, 8)), std::string::npos) << logged;
    EXPECT_EQ(logged.find(password), std::string::npos) << logged;
}
