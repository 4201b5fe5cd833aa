// Checks of the built packages (scripts/package.sh writes them; MIRASTEL_PACKAGES_DIR names the
// folder): what the distributions' own linters say, the installation kind stamped into each
// packaged program, and the files a desktop finds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "desktop/installation_kind.hpp"
#include "harness/command.hpp"
#include "harness/temp_dir.hpp"

namespace mirastel::test {
namespace {

namespace fs = std::filesystem;

fs::path packages_dir() {
    const char* dir = std::getenv("MIRASTEL_PACKAGES_DIR");
    if (!dir || !*dir) throw std::runtime_error("MIRASTEL_PACKAGES_DIR must name the folder scripts/package.sh wrote");
    return dir;
}

// The one package in the folder whose name matches `pattern`.
fs::path package_matching(const std::string& pattern) {
    const std::regex re(pattern);
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(packages_dir()))
        if (std::regex_match(entry.path().filename().string(), re)) found.push_back(entry.path());
    if (found.size() != 1)
        throw std::runtime_error("expected one package named " + pattern + " in " + packages_dir().string() +
                                 ", found " + std::to_string(found.size()));
    return found.front();
}

fs::path deb_package() {
    return package_matching(R"(mirastel_[0-9][^_]*_amd64\.deb)");
}
fs::path rpm_package() {
    return package_matching(R"(mirastel-[0-9].*-1\.x86_64\.rpm)");
}

// Unpacks a package's files into a fresh folder, as the package manager would install them.
struct Unpacked {
    TempDir dir{"mirastel-package"};

    explicit Unpacked(const fs::path& package) {
        if (package.extension() == ".deb") {
            run_command_or_throw({"dpkg-deb", "-x", package.string(), dir.path().string()});
        } else {
            // rpm2archive writes a tar.gz of the payload next to the package; unpack that.
            const auto archive = dir / "payload.tar.gz";
            run_command_or_throw(
                {"sh", "-c", "rpm2archive - < \"$1\" > \"$2\"", "sh", package.string(), archive.string()});
            run_command_or_throw({"tar", "-xzf", archive.string(), "-C", dir.path().string()});
            fs::remove(archive);
        }
    }
    fs::path operator/(const std::string& relative) const { return dir / relative; }
};

// How often each complete installation-kind marker occurs in a file, by code.
std::map<std::string, int> markers_in(const fs::path& program) {
    const std::string bytes = read_file(program);
    const std::string prefix(desktop::kMarkerPrefix);
    std::map<std::string, int> found;
    for (auto at = bytes.find(prefix); at != std::string::npos; at = bytes.find(prefix, at + 1)) {
        if (at + desktop::kMarkerLength <= bytes.size()) ++found[bytes.substr(at + prefix.size(), 3)];
    }
    return found;
}

TEST(Packages, EachProgramCarriesItsInstallationKindAndNoBuildPath) {
    const struct {
        fs::path package;
        std::string code;
    } cases[] = {{deb_package(), "DEB"}, {rpm_package(), "RPM"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package.filename().string());
        Unpacked unpacked(c.package);
        const auto program = unpacked / "usr/bin/mirastel";
        ASSERT_TRUE(fs::exists(program));
        const auto markers = markers_in(program);
        // The code appears twice, once as the constant the program compares against and once
        // in the stamped field, and the placeholder no more.
        EXPECT_EQ(markers.count(c.code) ? markers.at(c.code) : 0, 2);
        EXPECT_EQ(markers.count(std::string(desktop::kPlaceholderCode)), 0u);
        // Stripped, and built without the build tree's paths.
        const auto description = run_command_or_throw({"file", "-b", program.string()});
        EXPECT_NE(description.find("stripped"), std::string::npos) << description;
        EXPECT_EQ(description.find("not stripped"), std::string::npos) << description;
        EXPECT_EQ(read_file(program).find(MIRASTEL_SOURCE_DIR), std::string::npos)
            << "the program names the build path " << MIRASTEL_SOURCE_DIR;
    }
}

TEST(Packages, DesktopEntryAndAppStreamMetadataValidate) {
    Unpacked unpacked(deb_package());
    const auto entry = unpacked / "usr/share/applications/com.mirastel.desktop.desktop";
    const auto desktop = run_command({"desktop-file-validate", entry.string()});
    EXPECT_EQ(desktop.exit_status, 0) << desktop.output;
    EXPECT_EQ(desktop.output, "") << "warnings or hints";

    const auto metainfo = unpacked / "usr/share/metainfo/com.mirastel.desktop.metainfo.xml";
    const auto appstream = run_command({"appstreamcli", "validate", "--no-net", "--pedantic", metainfo.string()});
    EXPECT_EQ(appstream.exit_status, 0) << appstream.output;
    EXPECT_NE(appstream.output.find("Validation was successful"), std::string::npos) << appstream.output;
    EXPECT_EQ(appstream.output.find("I:"), std::string::npos) << appstream.output;

    // The entry starts the installed program, under the icon that the package installs.
    const auto text = read_file(entry);
    EXPECT_NE(text.find("\nExec=mirastel\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nStartupWMClass=mirastel\n"), std::string::npos) << text;
    for (const int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
        const auto icon = unpacked / ("usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                                      "/apps/com.mirastel.desktop.png");
        ASSERT_TRUE(fs::exists(icon)) << icon;
        const auto description = run_command_or_throw({"file", "-b", icon.string()});
        EXPECT_NE(description.find(std::to_string(size) + " x " + std::to_string(size)), std::string::npos)
            << description;
    }
    EXPECT_TRUE(fs::exists(unpacked / "usr/share/icons/hicolor/scalable/apps/com.mirastel.desktop.svg"));
}

// The desktop-search service and what registers it: the bus starts the installed service, GNOME
// Shell and KRunner find it under the names it owns.
TEST(Packages, CarryTheDesktopSearchService) {
    for (const auto& package : {deb_package(), rpm_package()}) {
        SCOPED_TRACE(package.filename().string());
        Unpacked unpacked(package);
        const auto service =
            read_file(unpacked / "usr/share/dbus-1/services/com.mirastel.desktop.SearchProvider.service");
        EXPECT_EQ(service,
                  "[D-BUS Service]\nName=com.mirastel.desktop.SearchProvider\n"
                  "Exec=/usr/libexec/mirastel/mirastel-search-provider\n");
        const auto provider = unpacked / "usr/libexec/mirastel/mirastel-search-provider";
        ASSERT_TRUE(fs::exists(provider));
        EXPECT_TRUE((fs::status(provider).permissions() & fs::perms::owner_exec) != fs::perms::none);
        const auto ini =
            read_file(unpacked / "usr/share/gnome-shell/search-providers/com.mirastel.desktop.search-provider.ini");
        EXPECT_NE(ini.find("\nDesktopId=com.mirastel.desktop.desktop\n"), std::string::npos) << ini;
        EXPECT_NE(ini.find("\nVersion=2\n"), std::string::npos) << ini;
        const auto runner = read_file(unpacked / "usr/share/krunner/dbusplugins/com.mirastel.desktop.krunner.desktop");
        EXPECT_NE(runner.find("\nX-Plasma-DBusRunner-Service=com.mirastel.desktop.SearchProvider\n"), std::string::npos)
            << runner;
    }
}

TEST(Packages, LintianFindsNoErrorsOrWarnings) {
    // --fail-on error,warning: the exit status says whether any tag of those kinds was found.
    const auto result =
        run_command({"lintian", "--fail-on", "error,warning", "--no-tag-display-limit", deb_package().string()});
    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_EQ(result.output.find("E: "), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("W: "), std::string::npos) << result.output;
}

TEST(Packages, RpmlintFindsNoErrors) {
    // The settings file says why each of its filters is there.
    const auto result =
        run_command({"rpmlint", "-c", MIRASTEL_SOURCE_DIR "/packaging/rpmlint.toml", rpm_package().string()});
    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_NE(result.output.find(" 0 errors"), std::string::npos) << result.output;
}

TEST(Packages, TheDebianPackageStaysSmall) {
    EXPECT_LE(fs::file_size(deb_package()), 1'500'000u);
}

}  // namespace
}  // namespace mirastel::test
