# The Debian packages each command needs; sourced by run and test.
BUILD_PACKAGES=(g++ make cmake pkg-config libboost1.81-dev libboost-url1.81-dev libsqlite3-dev)
TEST_PACKAGES=(googletest libgtest-dev sqlite3 chromium nodejs npm clang-14 libclang-rt-14-dev)
