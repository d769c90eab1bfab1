# The dashboard's browser front end: web/*.cpp built with Emscripten into
# app.js + app.wasm, and the npm font files under the names the page uses.
# Sets VELMOR_WEB_ASSETS to the built files, for embedding.
find_program(VELMOR_EMXX em++ REQUIRED)
set(VELMOR_NODE_MODULES ${CMAKE_SOURCE_DIR}/node_modules)
if(NOT EXISTS ${VELMOR_NODE_MODULES}/qrcode-generator/dist/qrcode.js)
  message(FATAL_ERROR "npm packages missing: run tools/install-deps.sh")
endif()

set(web_out ${CMAKE_BINARY_DIR}/web)
file(MAKE_DIRECTORY ${web_out})

# nlohmann-json is header-only; em++ gets a copy of its headers only, since
# the host's /usr/include would shadow Emscripten's own C library.
get_target_property(json_include nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
file(COPY ${json_include}/nlohmann DESTINATION ${web_out}/include)

file(GLOB VELMOR_WEB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*.cpp)
file(GLOB VELMOR_WEB_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*.h ${CMAKE_SOURCE_DIR}/web/*.js)
set(qr_js ${VELMOR_NODE_MODULES}/qrcode-generator/dist/qrcode.js)
add_custom_command(
  OUTPUT ${web_out}/app.js ${web_out}/app.wasm
  COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs
          ${VELMOR_EMXX} -std=c++20 -Oz -fno-exceptions -Wall -Wextra -Werror
          -isystem ${web_out}/include -I${CMAKE_SOURCE_DIR}
          ${VELMOR_WEB_SOURCES}
          -lembind -sDYNAMIC_EXECUTION=0 -sMODULARIZE=1 -sEXPORT_NAME=velmor_web
          -sENVIRONMENT=web,worker -sFILESYSTEM=0 -sALLOW_MEMORY_GROWTH=1
          --pre-js ${qr_js} --pre-js ${CMAKE_SOURCE_DIR}/web/layer.js
          --extern-post-js ${CMAKE_SOURCE_DIR}/web/loader.js
          -o ${web_out}/app.js
  DEPENDS ${VELMOR_WEB_SOURCES} ${VELMOR_WEB_HEADERS} ${qr_js}
  COMMENT "Building the browser front end with Emscripten"
  VERBATIM)

configure_file(${VELMOR_NODE_MODULES}/geist/dist/fonts/geist-sans/Geist-Variable.ttf ${web_out}/geist.ttf COPYONLY)
configure_file(${VELMOR_NODE_MODULES}/geist/dist/fonts/geist-mono/GeistMono-Variable.ttf ${web_out}/geist-mono.ttf
               COPYONLY)
set(VELMOR_WEB_ASSETS ${web_out}/app.js ${web_out}/app.wasm ${web_out}/geist.ttf ${web_out}/geist-mono.ttf)

# The pure parts (no browser calls) build for the host too, for the tests.
add_library(velmor_web_pure STATIC web/text.cpp web/format.cpp web/base64url.cpp web/route.cpp
            web/live_view.cpp web/upload_plan.cpp web/settings_view.cpp web/connect_view.cpp web/site.cpp)
target_include_directories(velmor_web_pure PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velmor_web_pure PUBLIC nlohmann_json::nlohmann_json)
