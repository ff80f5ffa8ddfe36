/*
 * Acts on the drawer's buttons: waiting jobs are erased outright, while a running job is only
 * signalled through its cancel flag and keeps its slot.
 */
#include "app/parts/jobs.hpp"

#include <plimbar/overloaded.hpp>

namespace plimbar::app {

void Jobs::update(const Message& message) {
  std::visit(Overloaded{
                 [this](const msg::DequeueJob& m) {
                   std::erase_if(pending, [&](const PendingJob& j) { return j.id == m.job_id; });
                 },
                 [this](const msg::CancelJob& m) {
                   // The id must match, so a click meant for an earlier job cannot cancel the one
                   // now in the slot.
                   if (running && running->id == m.job_id && !running->finished())
                     running->cancel.set();
                 },
                 [this](const msg::CancelAllJobs&) {
                   pending.clear();
                   kept_outcome.reset();
                   if (running) {
                     if (running->finished())
                       running.reset();  // the drawer's outcome is dismissed
                     else
                       running->cancel.set();
                   }
                 },
             },
             message);
}

}  // namespace plimbar::app
