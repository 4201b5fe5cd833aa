#include "harness/key_packages.hpp"

#include "harness/command.hpp"
#include "harness/temp_dir.hpp"

namespace mirastel::test {

namespace fs = std::filesystem;

void write_key_packages(const fs::path& work, const fs::path& dir, const std::string& version,
                        const fs::path& binary_keyring, const fs::path& armored_key) {
    const std::string name = dir.filename().string();
    const auto deb_tree = work / (name + "-deb");
    write_file(deb_tree / "DEBIAN/control", "Package: mirastel\nVersion: " + version +
                                                "\nArchitecture: amd64\nMaintainer: Test <test@example.org>\n"
                                                "Description: test package\n");
    fs::create_directories(deb_tree / "usr/share/keyrings");
    fs::copy_file(binary_keyring, deb_tree / "usr/share/keyrings/mirastel-archive-keyring.gpg");
    fs::create_directories(dir);
    run_command_or_throw({"dpkg-deb", "--root-owner-group", "-b", deb_tree.string(),
                          (dir / ("mirastel_" + version + "_amd64.deb")).string()});

    const auto top = work / (name + "-rpmbuild");
    write_file(top / "mirastel.spec",
               "Name: mirastel\nVersion: " + version +
                   "\nRelease: 1\nSummary: Test package\nLicense: none\nBuildArch: x86_64\n"
                   "%define debug_package %{nil}\n%define _build_id_links none\n"
                   "%description\nTest package.\n%install\nmkdir -p %{buildroot}/etc/pki/rpm-gpg\ncp " +
                   armored_key.string() +
                   " %{buildroot}/etc/pki/rpm-gpg/RPM-GPG-KEY-mirastel\n"
                   "%files\n/etc/pki/rpm-gpg/RPM-GPG-KEY-mirastel\n");
    run_command_or_throw(
        {"rpmbuild", "--quiet", "-bb", "--define", "_topdir " + top.string(), (top / "mirastel.spec").string()});
    fs::copy_file(top / ("RPMS/x86_64/mirastel-" + version + "-1.x86_64.rpm"),
                  dir / ("mirastel-" + version + "-1.x86_64.rpm"));
}

}  // namespace mirastel::test
