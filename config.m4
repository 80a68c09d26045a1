dnl mirvo: build with phpize && ./configure && make
PHP_ARG_ENABLE([mirvo],
  [whether to enable mirvo],
  [AS_HELP_STRING([--enable-mirvo], [Enable the mirvo fabric client])],
  [yes])

PHP_ARG_WITH([mirvo-production-url], [production fabric base URL],
  [AS_HELP_STRING([--with-mirvo-production-url=URL], [mirvo: production fabric base URL, ending in /])],
  [https://fabric.mirvo.example/fabric/], [no])
PHP_ARG_WITH([mirvo-sandbox-url], [sandbox fabric base URL],
  [AS_HELP_STRING([--with-mirvo-sandbox-url=URL], [mirvo: sandbox fabric base URL, ending in /])],
  [https://sandbox.fabric.mirvo.example/fabric/], [no])
PHP_ARG_WITH([mirvo-portal-url], [developer portal onboarding endpoint],
  [AS_HELP_STRING([--with-mirvo-portal-url=URL], [mirvo: developer portal onboarding endpoint])],
  [https://developer.mirvo.example/merchant_onboarding], [no])
PHP_ARG_WITH([mirvo-cafile], [CA bundle for the fabric and portal],
  [AS_HELP_STRING([--with-mirvo-cafile=FILE], [mirvo: CA bundle to trust (for local test fabrics); unset, libcurl's default store is used])],
  [no], [no])
PHP_ARG_ENABLE([mirvo-sanitizers], [whether to build mirvo with ASan and UBSan],
  [AS_HELP_STRING([--enable-mirvo-sanitizers], [mirvo: build with -fsanitize=address,undefined])],
  [no], [no])

if test "$PHP_MIRVO" != "no"; then
  PHP_REQUIRE_CXX()

  AC_PATH_PROG([PKG_CONFIG], [pkg-config], [no])
  if test "$PKG_CONFIG" = "no"; then
    AC_MSG_ERROR([pkg-config not found: install it (apt-get install pkg-config)])
  fi
  AC_MSG_CHECKING([for libcurl])
  if $PKG_CONFIG --exists libcurl; then
    mirvo_lib_version=`$PKG_CONFIG --modversion libcurl`
    AC_MSG_RESULT([$mirvo_lib_version])
  else
    AC_MSG_RESULT([no])
    AC_MSG_ERROR([libcurl not found by pkg-config: install libcurl4-openssl-dev])
  fi
  PHP_EVAL_INCLINE(`$PKG_CONFIG --cflags libcurl`)
  PHP_EVAL_LIBLINE(`$PKG_CONFIG --libs libcurl`, MIRVO_SHARED_LIBADD)

  AC_MSG_CHECKING([for simdjson])
  if $PKG_CONFIG --exists simdjson; then
    mirvo_lib_version=`$PKG_CONFIG --modversion simdjson`
    AC_MSG_RESULT([$mirvo_lib_version])
    PHP_EVAL_INCLINE(`$PKG_CONFIG --cflags simdjson`)
    PHP_EVAL_LIBLINE(`$PKG_CONFIG --libs simdjson`, MIRVO_SHARED_LIBADD)
  else
    AC_MSG_RESULT([no])
    AC_MSG_ERROR([simdjson not found by pkg-config: install libsimdjson-dev])
  fi

  dnl SHA-256 for the spool's token fingerprints; libcurl is built on the same OpenSSL.
  AC_MSG_CHECKING([for libcrypto])
  if $PKG_CONFIG --exists libcrypto; then
    mirvo_lib_version=`$PKG_CONFIG --modversion libcrypto`
    AC_MSG_RESULT([$mirvo_lib_version])
    PHP_EVAL_INCLINE(`$PKG_CONFIG --cflags libcrypto`)
    PHP_EVAL_LIBLINE(`$PKG_CONFIG --libs libcrypto`, MIRVO_SHARED_LIBADD)
  else
    AC_MSG_RESULT([no])
    AC_MSG_ERROR([libcrypto not found by pkg-config: install libssl-dev])
  fi

  AC_DEFINE_UNQUOTED([MIRVO_FABRIC_PRODUCTION_URL], ["$PHP_MIRVO_PRODUCTION_URL"], [production fabric base URL])
  AC_DEFINE_UNQUOTED([MIRVO_FABRIC_SANDBOX_URL], ["$PHP_MIRVO_SANDBOX_URL"], [sandbox fabric base URL])
  AC_DEFINE_UNQUOTED([MIRVO_PORTAL_URL], ["$PHP_MIRVO_PORTAL_URL"], [developer portal onboarding endpoint])
  if test "$PHP_MIRVO_CAFILE" != "no"; then
    AC_DEFINE_UNQUOTED([MIRVO_CAFILE], ["$PHP_MIRVO_CAFILE"], [CA bundle trusted by every transfer])
  fi

  dnl The engine's function macros declare parameters every method cannot use; php-src
  dnl builds itself with -Wno-unused-parameter for the same reason.
  MIRVO_CXXFLAGS="-std=c++17 -Wall -Wextra -Wno-unused-parameter -DZEND_ENABLE_STATIC_TSRMLS_CACHE=1"
  if test "$PHP_MIRVO_SANITIZERS" != "no"; then
    MIRVO_CXXFLAGS="$MIRVO_CXXFLAGS -fsanitize=address,undefined -fno-omit-frame-pointer"
    MIRVO_SHARED_LIBADD="$MIRVO_SHARED_LIBADD -fsanitize=address,undefined"
  fi

  mirvo_sources=`cd PHP_EXT_SRCDIR(mirvo) && find src -name '*.cpp' | LC_ALL=C sort | tr '\n' ' '`
  PHP_NEW_EXTENSION(mirvo, $mirvo_sources, $ext_shared,, $MIRVO_CXXFLAGS, cxx)
  PHP_ADD_INCLUDE([$ext_srcdir/src])
  PHP_ADD_INCLUDE([$ext_srcdir])
  PHP_ADD_BUILD_DIR([$ext_builddir/src/module $ext_builddir/src/client $ext_builddir/src/transport $ext_builddir/src/transport/async $ext_builddir/src/transport/spool $ext_builddir/src/codec])
  PHP_SUBST(MIRVO_SHARED_LIBADD)
  PHP_ADD_LIBRARY(pthread, 1, MIRVO_SHARED_LIBADD)
fi
