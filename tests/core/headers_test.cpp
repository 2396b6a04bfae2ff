// SPDX-License-Identifier: MIT
// The standard header and the services headers together: the translation
// units that include both (in either order, compiled as C) see the same
// services widths as the services library itself, and the standard widths.
#include <gtest/gtest.h>

#include "kxvisa/objects.h"

extern "C" {
typedef struct kxvisaHeaderWidths {
  unsigned session, servicesSession, servicesHandlerArg, sessionObject, attrState;
} kxvisaHeaderWidths;
kxvisaHeaderWidths kxvisaHeadersStandardFirst(void);
kxvisaHeaderWidths kxvisaHeadersServicesFirst(void);
}

TEST(Headers, BothOrdersAgreeWithTheServicesLayouts) {
  for (kxvisaHeaderWidths w : {kxvisaHeadersStandardFirst(), kxvisaHeadersServicesFirst()}) {
    EXPECT_EQ(w.session, 4u);
    EXPECT_EQ(w.servicesSession, sizeof(ViSession));  // here: the services' own type
    EXPECT_EQ(w.servicesHandlerArg, sizeof(kxvisaHandlerPair::userHandle));
    EXPECT_EQ(w.sessionObject, sizeof(kxvisaSessionIO));
    EXPECT_EQ(w.attrState, sizeof(ViAttrState));
  }
}
