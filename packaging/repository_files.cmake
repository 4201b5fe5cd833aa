# Runs inside CPack once the files of a package are staged: adds what registers the package
# repository in each package's own way (made at configure time, see CMakeLists.txt). The
# .deb's maintainer scripts write the APT sources entry; the .rpm ships its repository file.
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/mirastel")
list(GET programs 0 program)
get_filename_component(root "${program}" DIRECTORY)
get_filename_component(root "${root}/../.." ABSOLUTE)
set(from ${CPACK_MIRASTEL_REPOSITORY_DIR})
# file(COPY), not file(INSTALL): CPack sets DESTDIR, which file(INSTALL) would put in front.
set(mode FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(CPACK_GENERATOR STREQUAL "DEB")
  file(COPY ${from}/mirastel-archive-keyring.gpg DESTINATION ${root}/usr/share/keyrings ${mode})
elseif(CPACK_GENERATOR STREQUAL "RPM")
  file(COPY ${from}/mirastel.repo DESTINATION ${root}/etc/yum.repos.d ${mode})
  file(COPY ${from}/RPM-GPG-KEY-mirastel DESTINATION ${root}/etc/pki/rpm-gpg ${mode})
endif()
