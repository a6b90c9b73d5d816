// A throw-away PostgreSQL cluster for the cloud server's tests: started on first use (initdb into
// a temporary directory, a Unix socket in that directory, no TCP port), stopped and removed when
// the test program ends. Run as root, the cluster runs as "nobody", since PostgreSQL refuses root.
// With VEMRA_TEST_STORAGE=postgresql in the environment, every CloudServer keeps its data there.
#pragma once

#include <filesystem>
#include <string>

namespace vemra::testsupport {

// Whether the cloud servers of this test program keep their data in PostgreSQL.
bool TestsUsePostgres();

// The URL of a new, empty database on the shared cluster.
std::string NewPostgresDatabase();

// The database that stands for a data file in PostgreSQL runs: the same path always gives the same
// database within one test program, so a server restarted "on the same file" finds its data.
std::string PostgresDatabaseFor(const std::filesystem::path& dataFile);

// Runs SQL on a database of the shared cluster as its superuser: the first value of the answer,
// empty when there is none. Throws std::runtime_error when it fails.
std::string RunPostgresSql(const std::string& url, const std::string& sql);

}  // namespace vemra::testsupport
