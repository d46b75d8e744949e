#include "post/qw_post_dof.h"

hk::Int32 DOFBLURCOCENCODE::getInputFlags() { return QW_FX_NEEDS_PROJECTION; }
void DOFBLURCOCENCODE::getName(hk::String& out) { out = "DOFBLURCOCENCODE"; }
hk::Int32 DOFBLURCOCENCODE::getPassId() { return QW_PASS_DOFBLURCOCENCODE; }
hk::Int32 DOFBLURCOCENCODE::getSourceSlot(hk::Int32 source, const hk::Container&) {
  return source == QW_SOURCE_DEPTH ? 1 : -1;
}
hk::Int32 DOFBLURCOCENCODE::getWriteSlot(hk::Int32) { return 2; }

float dofHalfPass::getScale() { return 0.5f; }
void dofHalfPass::setSize(hk::Int32 width, hk::Int32 height, float scale) {
  POST_FX::setSize(width, height, scale);
  sourceWidth_ = hk::Int32(float(width) / scale);
  sourceHeight_ = hk::Int32(float(height) / scale);
}

void DOFDOWNSAMPLE::getName(hk::String& out) { out = "DOFDOWNSAMPLE"; }
hk::Int32 DOFDOWNSAMPLE::getPassId() { return QW_PASS_DOFDOWNSAMPLE; }
hk::Int32 DOFDOWNSAMPLE::getWriteSlot(hk::Int32) { return 1; }

void DOFDOWNSAMPLE1::getName(hk::String& out) { out = "DOFDOWNSAMPLE1"; }
hk::Int32 DOFDOWNSAMPLE1::getPassId() { return QW_PASS_DOFDOWNSAMPLE1; }
hk::Int32 DOFDOWNSAMPLE1::getWriteSlot(hk::Int32) { return 3; }

void DOFBLURMFAR::getName(hk::String& out) { out = "DOFBLURMFAR"; }
hk::Int32 DOFBLURMFAR::getPassId() { return QW_PASS_DOFBLURMFAR; }
hk::Int32 DOFBLURMFAR::getWriteSlot(hk::Int32) { return 1; }

void DOFBLURMNEAR::getName(hk::String& out) { out = "DOFBLURMNEAR"; }
hk::Int32 DOFBLURMNEAR::getPassId() { return QW_PASS_DOFBLURMNEAR; }
hk::Int32 DOFBLURMNEAR::getWriteSlot(hk::Int32) { return 1; }

void DOFCOMP::getName(hk::String& out) { out = "DOFCOMP"; }
hk::Int32 DOFCOMP::getPassId() { return QW_PASS_DOFCOMP; }
