#include "api/actions/store.hpp"

#include "store/page_records.hpp"
#include "store/settings.hpp"

namespace corvidel {

response pageRecordsRequest(app& a, const context&, request& req) {
  auto records = req.action == "set-page-records" ? writePageRecords(a.data, req.pageRecords.value_or(pageRecords{}))
                                                  : readPageRecords(a.data);
  if (!records) return failed(records.failure());
  response r;
  r.pageRecords = *records;
  return withSettingsNotice(a, std::move(r));
}

response withSettingsNotice(const app& a, response r) {
  if (r.error || r.notice) return r;
  r.notice = takeSettingsNotice(a.data);
  return r;
}

}  // namespace corvidel
