// The reverse-proxy template, filled in as an operator fills it in, passes nginx's own
// configuration check; the service unit names what the service needs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void replaceAll(std::string &text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
        text.replace(at, from.size(), to), at += to.size();
}

TEST(Deploy, FilledSiteTemplatePassesNginxCheck) {
    char dirTemplate[] = "/tmp/qiro-deploy-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir = dirTemplate;
    std::string site = slurp(std::string(QIRO_SOURCE_DIR) + "/deploy/qiro-site.conf.in");
    ASSERT_FALSE(site.empty());
    replaceAll(site, "@SERVER_NAME@", "login.example.org");
    replaceAll(site, "@OPERATOR_NETWORK@", "192.0.2.0/24");
    replaceAll(site, "@TLS_CERT@", dir + "/cert.pem");
    replaceAll(site, "@TLS_KEY@", dir + "/key.pem");
    std::ofstream(dir + "/site.conf") << site;
    std::ofstream(dir + "/nginx.conf")
        << "pid " << dir << "/nginx.pid;\nerror_log " << dir
        << "/error.log;\nevents {}\nhttp {\n  include " << dir << "/site.conf;\n}\n";
    std::string quiet = " >" + dir + "/out.txt 2>&1";
    ASSERT_EQ(
        std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=x -keyout " +
                     dir + "/key.pem -out " + dir + "/cert.pem" + quiet)
                        .c_str()),
        0)
        << slurp(dir + "/out.txt");
    int rc = std::system(
        ("nginx -t -p " + dir + " -c " + dir + "/nginx.conf -e " + dir + "/error.log" + quiet)
            .c_str());
    std::string out = slurp(dir + "/out.txt");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("syntax is ok"), std::string::npos) << out;
    std::system(("rm -rf " + dir).c_str());
}

TEST(Deploy, ProxyReplacesTheForwardedAddressAndGuardsLoginAndReport) {
    std::string site = slurp(std::string(QIRO_SOURCE_DIR) + "/deploy/qiro-site.conf.in");
    EXPECT_NE(site.find("proxy_set_header X-Forwarded-For $remote_addr;"), std::string::npos);
    EXPECT_EQ(site.find("$proxy_add_x_forwarded_for"), std::string::npos);
    EXPECT_NE(site.find("limit_req zone=qiro_login"), std::string::npos);
    EXPECT_NE(site.find("allow @OPERATOR_NETWORK@;\n        deny all;"), std::string::npos);
    std::string unit = slurp(std::string(QIRO_SOURCE_DIR) + "/deploy/qiro-web.service");
    for (const char *line :
         {"\nUser=qiro\n", "\nEnvironment=QIRO_ENV=production\n", "\nRestart=on-failure\n",
          "\nEnvironmentFile=/etc/qiro/qiro.env\n", "\nWorkingDirectory=/opt/qiro/webapp/app\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
}

} // namespace
