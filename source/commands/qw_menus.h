// The plug-in's sub-menus in the host's plug-ins menu and in the material manager.
#pragma once

// Inserts them when the host builds its menus; a second build adds nothing.
void buildMenus();
