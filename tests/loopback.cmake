# Read by CTest before it runs any test (the build folder's test file
# includes it): every test reaches its servers on 127.0.0.1 directly, so the
# machine's proxy variables are dropped for the whole run, and loopback is
# named as never proxied. The proxy tests set their own.
foreach(name HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy)
    unset(ENV{${name}})
endforeach()
set(ENV{NO_PROXY} "127.0.0.1,localhost,::1")
set(ENV{no_proxy} "127.0.0.1,localhost,::1")
