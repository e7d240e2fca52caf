#include "api/actions/store.hpp"

#include "store/page_records.hpp"

namespace corvidel {

response pageRecordsRequest(app& a, const context&, request& req) {
  auto records = req.action == "set-page-records" ? writePageRecords(a.data, req.pageRecords.value_or(pageRecords{}))
                                                  : readPageRecords(a.data);
  if (!records) return failed(records.failure());
  response r;
  r.pageRecords = *records;
  return r;
}

}  // namespace corvidel
