namespace dbtrawl {}
