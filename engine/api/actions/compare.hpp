// The actions of folder comparison and update plans: the recursive scan and
// its stop, and the checked run of a plan with its stop.
#pragma once

#include "api/app.hpp"

namespace corvidel {

response compareTreeRequest(app& a, const context& ctx, request& req);        // compare-tree
response cancelComparisonRequest(app& a, const context& ctx, request& req);   // cancel-comparison
response executePlanRequest(app& a, const context& ctx, request& req);        // execute-plan
response cancelPlanRequest(app& a, const context& ctx, request& req);         // cancel-plan
// The tracking's runner of an update plan: the run over one SFTP session.
transferAnswer runPlan(app& a, const context& ctx, const transferJob& job, transferProgress& progress);

// The rows of folder comparison's and update plans' actions, and their
// start: the plan runner and the content hashers.
actionRows compareActions();
void startCompare(app& a);

}  // namespace corvidel
