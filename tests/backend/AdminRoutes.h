#pragma once

#include "backend/HttpMessage.h"

namespace kivanto::test {

class TestBackend;

// The control routes below TestBackend::AdminPrefix, for tests in another process (the routes and their bodies
// are listed in README.md next to this file). One table maps method and path to a handler of the parsed body;
// a path in it asked with another method answers 405, any other path 404. Malformed bodies answer 422 and
// change nothing.
HttpResponse handleAdminRequest(TestBackend& backend, const HttpRequest& request);

} // namespace kivanto::test
