# The Debian packages each command needs; sourced by run and test.
BUILD_PACKAGES=(g++ make cmake pkg-config libboost1.81-dev libboost-url1.81-dev libsqlite3-dev prometheus-cpp-dev libpq-dev libdeflate-dev)
# The font only makes the Chinese text legible in the browser test's screenshots.
TEST_PACKAGES=(haproxy googletest libgtest-dev sqlite3 chromium fonts-wqy-microhei clang-14 libclang-rt-14-dev)
# The tests and the bench decompress the service's gzip answers with zlib.
TEST_PACKAGES+=(zlib1g-dev)
# The package check: cpack needs dpkg-dev's dpkg-shlibdeps and file to compute the .deb's
# dependencies, systemd brings systemd-analyze, curl asks the installed service for its page.
TEST_PACKAGES+=(dpkg-dev file systemd curl)
# A throwaway PostgreSQL cluster for the suite's second backend.
TEST_PACKAGES+=(postgresql-15)
# Node.js drives the browser test; a node installed some other way (with its own npm)
# serves as well, and Debian's package would conflict with it.
command -v node >/dev/null 2>&1 || TEST_PACKAGES+=(nodejs)
# npm brings axe-core, which the browser test puts into the page; Debian's node comes without it.
command -v npm >/dev/null 2>&1 || TEST_PACKAGES+=(npm)
