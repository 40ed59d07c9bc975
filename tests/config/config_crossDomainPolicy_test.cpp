// The cross-domain policy getter: a policy file's text as it stands, the built-in wildcard policy for the
// server's ports when the file is missing or empty, and one read per process until the cache is emptied.
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Asks config for its policy text and compares it with a file or with the built-in policy. Each
// test gets its own folder and a config that points at a file there, which does not exist until
// write() creates it. The getter keeps its text in the config object, so later file changes stay
// unseen until that member is cleared.
class crossDomainPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array is needed because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/qv_policy_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_file = m_dir + "/crossdomain.xml";
        m_cfg.setOption("flashpolicyfile", uniString::utf8(m_file));
    }
    // The file goes first because rmdir removes only an empty folder. The port is a global shared
    // by all tests, so it is put back to -1.
    void TearDown() override {
        ::unlink(m_file.c_str());
        ::rmdir(m_dir.c_str());
        legacySourcePort = -1;
    }
    void write(const std::string &text) { std::ofstream(m_file, std::ios::binary) << text; }

    config m_cfg;
    std::string m_dir, m_file;
};

} // namespace

TEST_F(crossDomainPolicy, BuiltInPolicyListsTheBasePortAndTheLegacyPort) {
    struct Case {
        int legacy;
        const char *portbase;
        const char *ports;
    };
    for (const Case &c :
         {Case{-1, nullptr, "8000"}, Case{8001, nullptr, "8000,8001"}, Case{0, "9000", "9000"}}) {
        // A new object starts without a kept text, so each case builds its policy from its own
        // ports. Legacy ports of -1 and 0 are left out of the list.
        config cfg;
        cfg.setOption("flashpolicyfile", uniString::utf8(m_file));
        if (c.portbase)
            cfg.setOption("portbase", c.portbase);
        legacySourcePort = c.legacy;
        const std::string expected =
            "<?xml version=\"1.0\"?>\n<!DOCTYPE cross-domain-policy SYSTEM "
            "\"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">\n<cross-domain-policy>\n"
            "<allow-access-from domain=\"*\" to-ports=\"" +
            std::string(c.ports) + "\"/>\n</cross-domain-policy>";
        EXPECT_EQ(cfg.getCrossDomainPolicy().toStdString(), expected) << c.ports;
    }
}

TEST_F(crossDomainPolicy, FileTextIsUsedAsItStandsAndReadOnce) {
    write("<cross-domain-policy>mine</cross-domain-policy>\n");
    EXPECT_EQ(m_cfg.getCrossDomainPolicy(),
              uniString::utf8("<cross-domain-policy>mine</cross-domain-policy>\n"));
    write("changed");
    EXPECT_EQ(m_cfg.getCrossDomainPolicy(),
              uniString::utf8("<cross-domain-policy>mine</cross-domain-policy>\n"));
    m_cfg.crossDomainPolicyData.clear(); // what a cache clear does
    EXPECT_EQ(m_cfg.getCrossDomainPolicy(), uniString::utf8("changed"));
}

TEST_F(crossDomainPolicy, EmptyFileGivesTheBuiltInPolicyWithAShorterGzipCopy) {
    write("");
    const uniString::utf8 policy = m_cfg.getCrossDomainPolicy();
    EXPECT_NE(policy.find("to-ports=\"8000\""), uniString::utf8::npos) << policy;
    // Filled by the getter call above, so that call must come first.
    EXPECT_FALSE(m_cfg.crossDomainPolicyDataGz.empty());
    EXPECT_LT(m_cfg.crossDomainPolicyDataGz.size(), policy.size());
}
