#pragma once
// The login cards and the browser-pool panel: login status with its summary, clearing a failure mark,
// QR-code re-login in the background (one attempt per platform at a time), deep check, diagnosis, pool
// statistics and quitting every pooled browser.
#include <set>
#include <string>
#include <vector>

#include "api/router.h"
#include "login/interactive_login.h"
#include "login/login_status.h"

namespace tarnwicket::api {

void register_login_routes(Router& r);

// The summary of the status rows: one counter per status (ok, expired, unknown, no_profile,
// no_login_needed, suspect), then needs_login_count over the platforms that need a login.
ojson login_summary(const std::vector<login::LoginStatusRecord>& rows, const std::set<std::string>& needs_login);

// The report text of the diagnosis records.
std::string diagnosis_report(const std::vector<login::DiagnosisRecord>& records);

}  // namespace tarnwicket::api
