#include "manager/addcomthread.h"

#include "manager/load_form.h"

TAddComThread::TAddComThread(Job job, std::string startDir) : job_(std::move(job)) {
  env_.startDir = std::move(startDir);
}

// The worker never outlives its object: a dialog closed early still leaves the apply to finish.
TAddComThread::~TAddComThread() { wait(); }

void TAddComThread::Link(TLoadForm* form) {
  form_ = form;
  env_.cancel = &form->cancelEvent();
  env_.progress = [this](int percent) { set_progress(percent); };
}

void TAddComThread::set_progress(int percent) {
  if (form_ != nullptr) form_->SetProgressPercent(percent);
}

// The apply worker's thread: the job alone; the dialog reads the percent on its own timer.
void TAddComThread::run() { returnValue_.store(job_(env_)); }
